#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Shows what the filter does to a listing: runs PROGRAM on INPUT, writing
# OUTPUT, then prints the listing once with each rewritten place marked, the
# lines taken out with "-" and the lines put in with "+", and a line that
# counts the changes. `cmake --workflow --preset demo` runs it on the bundled
# example.
#
# usage: demo.sh PROGRAM INPUT OUTPUT
set -u
[ $# -eq 3 ] || { echo "usage: demo.sh PROGRAM INPUT OUTPUT" >&2; exit 2; }
program=$1 input=$2 output=$3

word=$("$program" "$input" "$output")
if [ "$word" != END ]; then
    echo "peephole did not rewrite $input: it printed \"$word\"" >&2
    exit 1
fi

# Both listings compared line by line, without the CR before each line break
# (all the filter changes on a line it does not rewrite) and each with a last
# line break.
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
awk '{ sub(/\r$/, ""); print }' "$input" >"$work/before"
awk '{ sub(/\r$/, ""); print }' "$output" >"$work/after"
diff --unchanged-line-format='  %L' --old-line-format='- %L' --new-line-format='+ %L' \
    "$work/before" "$work/after" >"$work/changes"

echo "$input before and after peephole (- taken out, + put in):"
echo
cat "$work/changes"
echo
# A line put in is a replacement line when it is a lone decrement or
# increment, and a merged push line otherwise: each is one rewrite, so the
# rewrites are the merges and the folds together.
awk '
    !/^\+ / { lines_in++ }
    !/^- / { lines_out++ }
    /^\+ (decrement|increment)$/ { folds++; next }
    /^\+ / { merges++ }
    function s(n) { return n == 1 ? "" : "s" }
    END {
        printf "What changed: %d rewrite%s (%d push run%s merged, %d unit step%s folded); " \
               "%d lines became %d.\n", merges + folds, s(merges + folds), merges, s(merges),
               folds, s(folds), lines_in, lines_out
    }' "$work/changes"
