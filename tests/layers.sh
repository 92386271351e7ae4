#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The pass rests on no stream, file or platform: a file of rewrite/ includes
# the standard library, rewrite/ itself, and of text/ only the lines
# (text/lines.h) and the span it writes into (text/span.h), which include
# nothing but the standard library. A stream or a platform header included
# there, even through one of those two, fails the check.
#
# usage: tests/layers.sh SOURCE_DIR
set -euo pipefail
[ $# -eq 1 ] || { echo "usage: $0 SOURCE_DIR" >&2; exit 2; }
cd "$1"
below=(text/lines.h text/span.h)
quoted='^[[:space:]]*#[[:space:]]*include[[:space:]]*"'
stray=$(
    grep -H "$quoted" rewrite/*.h rewrite/*.cpp |
        grep -v -E '#[[:space:]]*include[[:space:]]*"(rewrite/[^"]*|text/lines\.h|text/span\.h)"'
    grep -H "$quoted" "${below[@]}"
) || true
if [ -n "$stray" ]; then
    echo "layers: the pass includes more than the standard library, rewrite/, ${below[*]}:" >&2
    echo "$stray" >&2
    exit 1
fi
echo "layers: rewrite/ includes nothing of the streams or the platform"
