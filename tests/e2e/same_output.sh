#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs two builds of the program on the same listings and checks that they
# write the same bytes and exit with the same status. Their code words differ
# only in the line break (CR LF on the Windows console), so they are compared
# with CR LF read as LF.
#
# usage: same_output.sh PROGRAM [WORD...] -- PROGRAM [WORD...]
#   e.g. same_output.sh build/peephole -- cmake/wine-run.sh build-windows/peephole.exe
set -u
here=$(cd "$(dirname "$0")" && pwd)
first=() second=() side=first
for word in "$@"; do
    if [ "$word" = -- ]; then side=second; continue; fi
    # The runs happen in a folder of their own: paths to files become absolute.
    [ -f "$word" ] && word=$(cd "$(dirname "$word")" && pwd)/$(basename "$word")
    if [ $side = first ]; then first+=("$word"); else second+=("$word"); fi
done
[ ${#first[@]} -gt 0 ] && [ ${#second[@]} -gt 0 ] || {
    echo "usage: same_output.sh PROGRAM [WORD...] -- PROGRAM [WORD...]" >&2
    exit 2
}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work" || exit 2

# The fixtures and the example, and inputs with what they hold least often: a
# CR alone, NUL and high bytes, a 0x1A part way, no final line break.
inputs=("$here"/../fixtures/*.lst "$here"/../../examples/*.lst)
printf "push 'a\rb'\r\npush 'c'\rpush '1'\nsubtract\n" >cr.lst
printf "push '\0\200\377'\npush 'x'\032push 'y'\n" >nul_high.lst
printf "push '1'\r\noldAdd" >unended.lst
inputs+=(cr.lst nul_high.lst unended.lst)

failed=0
for in in "${inputs[@]}"; do
    rm -f a.lst b.lst
    "${first[@]}" "$in" a.lst >a.out 2>/dev/null </dev/null
    a=$?
    "${second[@]}" "$in" b.lst >b.out 2>/dev/null </dev/null
    b=$?
    problem=
    [ "$a" = "$b" ] || problem+=" status $a and $b"
    cmp -s <(sed 's/\r$//' a.out) <(sed 's/\r$//' b.out) || problem+=" code words differ"
    if [ -e a.lst ] || [ -e b.lst ]; then
        cmp -s a.lst b.lst || problem+=" listings differ"
    fi
    if [ -n "$problem" ]; then
        echo "FAIL: $(basename "$in"):$problem"
        failed=$((failed + 1))
    fi
done
echo "${#inputs[@]} inputs, $failed differ"
[ "$failed" = 0 ]
