#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# End-to-end checks of the built program: for each case, in a folder of its
# own, the bytes on standard output, the exit status, the bytes of the output
# listing (or that it was not created), and no temporary left behind (see
# lib.sh).
#
# usage: run.sh PROGRAM [WORD...]   e.g. run.sh build/peephole
#        run.sh cmake/wine-run.sh build-windows/peephole.exe
# A program whose name ends in .exe is a Windows console program: its code
# words end with CR LF. These are the cases both builds share; posix.sh and
# windows.sh hold those of one platform only.
set -u
here=$(cd "$(dirname "$0")" && pwd)
fixtures=$here/../fixtures
prog=()
for word in "$@"; do
    # The checks run in a folder of their own: paths to files become absolute.
    [ -f "$word" ] && word=$(cd "$(dirname "$word")" && pwd)/$(basename "$word")
    prog+=("$word")
done
# The usage text names the version, which the library's header sets.
usage=$(cat "$here/usage.txt")
version=$(sed -n 's/^#define PEEPHOLE_VERSION_STRING "\(.*\)"$/\1/p' "$here/../../lib/peephole.h")
[ -n "$version" ] || { echo "run.sh: no version in lib/peephole.h" >&2; exit 2; }
usage=${usage//@PROJECT_VERSION@/$version}
[ ${#prog[@]} -gt 0 ] || { echo "usage: run.sh PROGRAM [WORD...]" >&2; exit 2; }
case "${prog[-1]}" in *.exe) nl=$'\r\n' ;; *) nl=$'\n' ;; esac
usage=${usage//$'\n'/$nl}$nl

. "$here/lib.sh"
begin_cases

# The inputs every case finds in its folder.
printf "push 'a'\npush 'b'\n" >"$inputs/in.lst"
printf "push 'a','b'\r\n" >"$inputs/merged.lst"
printf 'kept\n' >"$inputs/kept.lst"
# A listing of several KiB, so that its writes go past the cap of capped.
awk 'BEGIN { for (i = 0; i < 400; i++) printf "load '"'"'%d'"'"'\n", i }' >"$inputs/big.lst"

run() { "${prog[@]}" "$@"; }

# capped COMMAND...: runs COMMAND with files capped at 1 KiB and SIGXFSZ
# ignored, so that a write past the cap fails (EFBIG) instead of ending the
# process: a disk that fills up part way through the listing.
capped() {
    (ulimit -f 1 && trap '' XFSZ && "$@")
}

# Every fixture listing rewrites to its .expected bytes.
for in in "$fixtures"/*.lst; do
    name=$(basename "$in" .lst)
    fresh
    expect "fixture $name" "END$nl" 0 out.lst "$fixtures/$name.expected" -- run "$in" out.lst
done

# The argument rule.
fresh
expect "a third argument ends the run quietly" "" 0 out.lst absent -- run in.lst out.lst extra
fresh
expect "no arguments give the usage" "$usage" 1 out.lst absent -- run
fresh
expect "one argument gives the usage" "$usage" 1 out.lst absent -- run in.lst
# A request for help or the version, alone, succeeds; anything else alone,
# or beside another argument, is the mistake it always was.
for word in --help -h '/?'; do
    fresh
    expect "$word gives the usage with success" "$usage" 0 out.lst absent -- run "$word"
done
fresh
expect "--version gives the version" "peephole $version$nl" 0 out.lst absent -- run --version
for word in --HELP -help --h '-?' /h --version=1 -v; do
    fresh
    expect "$word alone gives the usage after a mistake" "$usage" 1 out.lst absent -- run "$word"
done
fresh
expect "--help as the input path" "ERR_ST$nl" 1 out.lst absent -- run --help out.lst

# The input listing.
fresh
cp kept.lst out.lst
expect "a missing input" "ERR_ST$nl" 1 out.lst kept.lst -- run missing.lst out.lst
fresh
cp kept.lst out.lst
mkdir folder
expect "a folder as input" "ERR_ST$nl" 1 out.lst kept.lst -- run folder out.lst
fresh
cp kept.lst out.lst
expect "an empty input path" "ERR_ST$nl" 1 out.lst kept.lst -- run "" out.lst
fresh
: >empty.lst
expect "an empty input" "ERR_SIZE$nl" 1 out.lst absent -- run empty.lst out.lst
fresh
printf '\032push\n' >marker.lst
expect "an input that starts with 0x1A" "ERR_SIZE$nl" 1 out.lst absent -- run marker.lst out.lst
fresh
printf '\n' >break.lst
printf '\r\n' >break.expected
expect "a single line break" "END$nl" 0 out.lst break.expected -- run break.lst out.lst

# The output listing.
fresh
expect "an output folder that does not exist" "ERR_ED" 1 no/such/out.lst absent -- run in.lst no/such/out.lst
fresh
mkdir folder
expect "a folder as output" "ERR_ED" 1 folder any -- run in.lst folder
fresh
expect "an empty output path" "ERR_ED" 1 out.lst any -- run in.lst ""
fresh
cp in.lst same.lst
expect "both paths naming one file" "END$nl" 0 same.lst merged.lst -- run same.lst same.lst

# Paths reach the file system unchanged, even with characters that no ANSI
# code page holds together (Greek and CJK), and with a space.
fresh
cp in.lst 'αβγ 日本.lst'
expect "paths with Greek and CJK characters" "END$nl" 0 'ωψ 中文.lst' merged.lst -- run 'αβγ 日本.lst' 'ωψ 中文.lst'
# A wildcard is part of the name, not a pattern: a run that expanded it here
# would see several arguments and end quietly.
fresh
expect "a wildcard in the input path" "ERR_ST$nl" 1 out.lst absent -- run '*.lst' out.lst

# Large inputs: far more lines than a fixed table holds, and lines of a
# megabyte, come out whole.
fresh
awk 'BEGIN { for (i = 0; i < 150000; i++) printf "push '"'"'%d'"'"'\r\nret\r\n", i }' >many.lst
expect "150000 runs" "END$nl" 0 out.lst many.lst -- run many.lst out.lst
fresh
long=$(head -c 3000000 /dev/zero | tr '\0' 'x')
printf "push '%s'\npush '%s'\n" "$long" "$long" >long.lst
printf "push '%s','%s'\r\n" "$long" "$long" >long.expected
expect "two pushes of 3 MB each" "END$nl" 0 out.lst long.expected -- run long.lst out.lst

# Replacing the output, on a disk that fills up part way through the listing.
fresh
cp kept.lst out.lst
expect "a failed write keeps the old output" "ERR_ED" 1 out.lst kept.lst -- capped run big.lst out.lst
fresh
expect "a failed write creates no output" "ERR_ED" 1 out.lst absent -- capped run big.lst out.lst
fresh
cp big.lst same.lst
expect "a failed write keeps the input when both paths name it" "ERR_ED" 1 same.lst big.lst -- capped run \
    same.lst same.lst
fresh
mkdir sub
cp kept.lst sub/target.lst
ln -s sub/target.lst link.lst
expect "a failed write through a link keeps its target" "ERR_ED" 1 sub/target.lst kept.lst -- capped run \
    big.lst link.lst
check "a failed write leaves the link a link" [ -L link.lst ]

# Symbolic links: the file a link leads to is replaced, and the link stays,
# through relative links (read from their own folder), chains and absolute
# links alike.
fresh
mkdir sub
cp kept.lst sub/target.lst
ln -s target.lst sub/relative.lst
ln -s sub/relative.lst chain.lst
expect "through a chain of relative links" "END$nl" 0 sub/target.lst merged.lst -- run in.lst chain.lst
check "the links stay links" [ -L chain.lst ]
check "the inner link stays" [ -L sub/relative.lst ]
fresh
mkdir sub
cp kept.lst sub/target.lst
ln -s "$PWD/sub/target.lst" absolute.lst
expect "through an absolute link" "END$nl" 0 sub/target.lst merged.lst -- run in.lst absolute.lst
check "the absolute link stays" [ -L absolute.lst ]
fresh
mkdir sub
cp in.lst sub/target.lst
ln -s sub/target.lst link.lst
expect "input and output through one link" "END$nl" 0 sub/target.lst merged.lst -- run link.lst link.lst

# Runs writing one output at once, as a parallel build starts them: every
# run succeeds, whether the output is still to be made or is replaced, the
# output then holds the whole listing of one of them, and no temporary is
# left. Each round starts ten runs at once, each with a listing of its own.
parallel_runs() {
    local why=$1 keep=$2 round i problem= pids status whole
    own_checks "$why"
    printf 'END%s' "$nl" >want_stdout.bin
    for round in 1 2 3 4 5 6; do
        if [ "$keep" = keep ]; then cp kept.lst out.lst; else rm -f out.lst; fi
        pids=()
        for i in 0 1 2 3 4 5 6 7 8 9; do
            "${prog[@]}" "$shared/in$i.lst" out.lst >"stdout$i.bin" 2>"stderr$i.bin" </dev/null &
            pids+=($!)
        done
        for i in 0 1 2 3 4 5 6 7 8 9; do
            wait "${pids[$i]}"
            status=$?
            [ "$status" = 0 ] || problem+=" round $round run $i: status $status"
            cmp -s "stdout$i.bin" want_stdout.bin ||
                problem+=" round $round run $i: $(od -An -c "stdout$i.bin" | tr -s ' ' | head -c 40)"
            [ -s "stderr$i.bin" ] && problem+=" round $round run $i: stderr"
        done
        whole=
        for i in 0 1 2 3 4 5 6 7 8 9; do
            cmp -s out.lst "$shared/expected$i.lst" && whole=1
        done
        [ -n "$whole" ] || problem+=" round $round: the output is no run's listing"
        problem+=$(leftovers)
        rm -f stdout?.bin stderr?.bin
    done
    rm -f want_stdout.bin
    result "$why" "$problem"
}
for i in 0 1 2 3 4 5 6 7 8 9; do
    awk -v i="$i" 'BEGIN { for (n = 0; n < 200; n++) printf "push '"'"'%d'"'"'\npush '"'"'%d'"'"'\nret\n", i, n }' \
        >"$shared/in$i.lst"
    awk -v i="$i" 'BEGIN { for (n = 0; n < 200; n++) printf "push '"'"'%d'"'"','"'"'%d'"'"'\r\nret\r\n", i, n }' \
        >"$shared/expected$i.lst"
done
seal_shared
fresh
parallel_runs "ten runs at once making one new output" new
fresh
parallel_runs "ten runs at once replacing one output" keep

# A listing its user may not write is refused, as it always was, and kept
# (root may write anything, on Linux and under wine alike).
if [ "$(id -u)" != 0 ]; then
    fresh
    cp kept.lst out.lst
    chmod 444 out.lst
    expect "a read-only output" "ERR_ED" 1 out.lst kept.lst -- run in.lst out.lst
else
    skip "a read-only output: root may write anything"
fi

# A name so long that the temporary's name does not fit: written directly.
fresh
long_name=$(printf 'n%.0s' $(seq 250)).lst
expect "an output name with no room for a temporary" "END$nl" 0 "$long_name" merged.lst -- run \
    in.lst "$long_name"

# Listings with a byte-order mark. UTF-16 (as Windows PowerShell writes a
# redirection) is rewritten by its characters and written back in its own
# byte order, mark first, with CR LF; its twin in UTF-8 tells what each
# should give. A UTF-8 mark stays first and does not keep the first line
# from a run. A mark alone holds no line.
if command -v iconv >/dev/null; then
    # utf16 ORDER FILE: FILE's bytes in UTF-16 of byte order ORDER (le or
    # be), after the mark.
    utf16() {
        case $1 in le) printf '\377\376' ;; be) printf '\376\377' ;; esac
        iconv -f utf-8 -t "utf-16$1" "$2"
    }
    printf "push 'a'\r\npush 'b'\r\npush '1'\r\nsubtract\r\n" >"$inputs/twin.lst"
    printf "push 'a','b'\r\ndecrement\r\n" >"$inputs/twin.expected"
    printf "push '\303\251'\npush 'b'\r\n\342\202\254 x\r\npush '1'\r\noldAdd" >"$inputs/wide.lst"
    printf "push '\303\251','b'\r\n\342\202\254 x\r\nincrement\r\n" >"$inputs/wide.expected"
    # A listing of many blocks, rewritten on threads, and its twin's output.
    awk 'BEGIN { for (i = 0; i < 120000; i++)
        printf "push '"'"'%d\303\251'"'"'\r\npush '"'"'1'"'"'\r\n%s\r\n", i, i % 3 ? "subtract" : "ret \342\202\254" }' \
        >"$shared/many.lst"
    "${prog[@]}" "$shared/many.lst" "$shared/many.expected" >/dev/null
    for order in le be; do
        for name in twin wide; do
            utf16 $order "$inputs/$name.lst" >"$inputs/$name-$order.lst"
            utf16 $order "$inputs/$name.expected" >"$inputs/$name-$order.expected"
        done
        utf16 $order "$shared/many.lst" >"$shared/many-$order.lst"
        utf16 $order "$shared/many.expected" >"$shared/many-$order.expected"
    done
    for order in le be; do
        for name in twin wide; do
            fresh
            expect "UTF-16${order^^}: $name" "END$nl" 0 out.lst "$name-$order.expected" -- \
                run "$name-$order.lst" out.lst
        done
        fresh
        expect "UTF-16${order^^}: a listing of many blocks" "END$nl" 0 \
            out.lst "$shared/many-$order.expected" -- run "$shared/many-$order.lst" out.lst
        # Written directly: held in memory when small, in the spool when not.
        fresh
        expect "UTF-16${order^^}: written directly" "END$nl" 0 "$long_name" \
            "wide-$order.expected" -- run "wide-$order.lst" "$long_name"
        fresh
        expect "UTF-16${order^^}: many blocks written directly" "END$nl" 0 "$long_name" \
            "$shared/many-$order.expected" -- run "$shared/many-$order.lst" "$long_name"
    done
    fresh
    printf '\357\273\277' >mark.txt
    cat mark.txt twin.lst >in8.lst
    cat mark.txt twin.expected >want8.lst
    expect "a UTF-8 mark stays first; the run on line 1 merges" "END$nl" 0 out.lst want8.lst -- \
        run in8.lst out.lst
    fresh
    printf '\357\273\277' | cat - "$shared/many.lst" >in8.lst
    printf '\357\273\277' | cat - "$shared/many.expected" >want8.lst
    expect "a UTF-8 mark before a listing read at offsets" "END$nl" 0 out.lst want8.lst -- \
        run in8.lst out.lst
    for mark in '\377\376' '\376\377' '\357\273\277' '\377\376\032\000'; do
        fresh
        printf "$mark" >mark.lst
        expect "a mark alone ($mark) holds no line" "ERR_SIZE$nl" 1 out.lst absent -- \
            run mark.lst out.lst
    done
    fresh
    printf '\377\376p\000\033' >odd.lst
    expect "UTF-16LE: an odd last byte comes out" "END$nl" 0 out.lst odd.lst -- run odd.lst out.lst
else
    skip "listings with a byte-order mark: no iconv"
fi

finish
