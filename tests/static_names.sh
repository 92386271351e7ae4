#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The static library defines no global name of its own but the interface's,
# so that it links beside any program's names. A global symbol that
# `nm -g --defined-only` lists in it must be one of:
# - a name of the interface, `peephole_` and the rest (lib/peephole.h);
# - a C++ name in the namespace peephole, mangled `_ZN8peephole...` (with
#   `K`, `V`, `r`, `R` or `O` after the `N` for a qualified member), also
#   as a local static of such a function (`_ZZN8peephole`), its guard
#   (`_ZGV`), or its vtable, typeinfo or thread-local helpers (`_ZTV`,
#   `_ZTI`, `_ZTS`, `_ZTH`, `_ZTW`);
# - weak or unique (nm's W, V or u), and in the C++ library's namespaces
#   (std, mangled `St`, or one of its abbreviations `Sa`, `Sb`, `Ss`, `Si`,
#   `So`, `Sd`; or __gnu_cxx): an instantiation of the C++ library's
#   templates, which the linker merges with the caller's own;
# - weak or unique, and one the compiler makes for any object that needs
#   it: a type's typeinfo or its name (`_ZTI`, `_ZTS`; clang's check of
#   calls through a function pointer wants one for each function type), or
#   the reference to the C++ runtime's routine that unwinds an exception
#   (`DW.ref.__gxx_personality_v0`), which any object with landing pads may
#   carry.
# Anything else, a plain C name above all, is reported and fails the check.
#
# usage: tests/static_names.sh NM ARCHIVE (NM: GNU nm or llvm-nm)
set -euo pipefail
[ $# -eq 2 ] || { echo "usage: $0 NM ARCHIVE" >&2; exit 2; }
nm=$1
archive=$2
symbols=$("$nm" -g --defined-only -P "$archive")
special='_Z(GV|T[VISHW])?Z?'
ours="^${special}N[VKrRO]*8peephole"
cxx_library="^${special}N?[VKrRO]*(St|Sa|Sb|Ss|Si|So|Sd|9__gnu_cxx)"
made='^(_ZT[IS]|DW\.ref\.__gxx_personality_v0$)'
stray=$(awk -v ours="$ours" -v lib="$cxx_library" -v made="$made" '
    NF == 1 && $1 ~ /:$/ { member = $1; next }
    NF < 2 { next }
    $1 ~ /^peephole_/ || $1 ~ ours { next }
    ($2 == "W" || $2 == "V" || $2 == "u") && ($1 ~ lib || $1 ~ made) { next }
    { print "  " member " " $1 " (" $2 ")" }' <<<"$symbols")
if [ -n "$stray" ]; then
    echo "static_names: $archive defines global names outside the interface and the namespace peephole:" >&2
    echo "$stray" >&2
    exit 1
fi
interface=$(awk '$1 ~ /^peephole_/ && $2 == "T" { print $1 }' <<<"$symbols" | sort | tr "\n" " " | sed "s/ $//")
[ -n "$interface" ] || { echo "static_names: $archive defines no peephole_ function" >&2; exit 1; }
echo "static_names: $archive defines no global name but $interface, the namespace peephole's and the C++ runtime's"
