#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The build-system examples of examples/ (doc/build-systems.md), run as their
# users run them: each rewrites examples/countdown.lst into the bytes of
# examples/countdown.expected, and stops with a failure, printing the word,
# on a folder whose empty listing makes the program print ERR_SIZE.
#
# usage: examples.sh PROGRAM                    the make and CMake examples
#        examples.sh --windows WRAPPER PROGRAM.exe
#                                               the batch file, under WRAPPER
set -u
root=$(cd "$(dirname "$0")/../.." && pwd)
windows=false
if [ "${1:-}" = --windows ]; then windows=true; shift; fi
if $windows; then
    [ $# = 2 ] || { echo "usage: examples.sh --windows WRAPPER PROGRAM.exe" >&2; exit 2; }
    wrapper=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
else
    [ $# = 1 ] || { echo "usage: examples.sh PROGRAM" >&2; exit 2; }
fi
prog=$(cd "$(dirname "${!#}")" && pwd)/$(basename "${!#}")
work=$(mktemp -d) || exit 2
trap 'rm -rf "$work"' EXIT
failed=0
fail() {
    echo "FAIL: $*"
    failed=$((failed + 1))
}
# A folder whose second listing is empty: the run on it prints ERR_SIZE.
mkdir "$work/bad"
cp "$root/examples/countdown.lst" "$work/bad/a.lst"
: >"$work/bad/b.lst"

# A program that prints nothing with status 0, as the filter does when a
# third argument ends its run: only the word tells that nothing was written.
printf '#!/bin/sh\nexec "%s" "$@" third\n' "$prog" >"$work/silent"
chmod +x "$work/silent"

# each NAME COMMAND...: COMMAND rewrites examples/ into $work/NAME and must
# succeed with the expected bytes; with the folder bad/ in its place
# (COMMAND sees $source) it must fail and name ERR_SIZE on standard error;
# and, where it is a POSIX build, with the silent program in place of the
# filter ($use) it must fail too.
each() {
    local name=$1 out
    shift
    out=$work/$name
    source=$root/examples target=$out use=$prog
    "$@" >"$work/$name.log" 2>&1 || { cat "$work/$name.log"; fail "$name: failed on examples/"; }
    cmp -s "$out/countdown.out.lst" "$root/examples/countdown.expected" ||
        fail "$name: countdown.out.lst is not countdown.expected"
    source=$work/bad target=$out-bad
    if "$@" >"$work/$name-bad.log" 2>&1; then
        fail "$name: went on past ERR_SIZE"
    elif ! grep -q ERR_SIZE "$work/$name-bad.log"; then
        cat "$work/$name-bad.log"
        fail "$name: stopped without naming ERR_SIZE"
    fi
    $windows && return
    source=$root/examples target=$out-silent use=$work/silent
    "$@" >"$work/$name-silent.log" 2>&1 && fail "$name: took a run that printed nothing for END"
}

if $windows; then
    # The Windows paths of the folders, as cmd.exe takes them.
    winpath() { printf 'Z:%s' "${1//\//\\}"; }
    # cmd runs in the program's own prefix, as the program would.
    prefix=$("$wrapper" --prefix "$prog")
    batch() {
        (cd "$work" && PEEPHOLE=$(winpath "$use") WINEPREFIX=$prefix "$wrapper" cmd /c \
            "$(winpath "$root/examples/build.bat")" "$(winpath "$source")" "$(winpath "$target")")
    }
    each batch batch
else
    with_make() { make -s -f "$root/examples/Makefile" PEEPHOLE="$use" SRC="$source/" OUT="$target"; }
    with_cmake() {
        cmake -S "$root/examples/cmake" -B "$target" -G Ninja -DPEEPHOLE="$use" \
            "-DLISTINGS=$(find "$source" -maxdepth 1 -name '*.lst' | sort | paste -sd ';')" >/dev/null &&
            cmake --build "$target"
    }
    each make with_make
    each cmake with_cmake
fi
if [ $failed = 0 ]; then echo "the examples passed"; fi
[ $failed = 0 ]
