#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Fuzzes the rewriter with the target the fuzz preset builds, starting from
# the fixtures, the seeds (fuzz/seeds) and the corpus earlier runs grew
# (kept in build-fuzz/corpus).
# An input that crashes or breaks a promise is saved in build-fuzz/crashes/
# and ends the run with failure: keep it as a fixture (tests/fixtures) once
# the fault is fixed.
#
# usage: fuzz/run.sh [SECONDS [JOBS]]    e.g. fuzz/run.sh 60 (CI), fuzz/run.sh 3600 4
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
jobs=${2:-1}
fuzzer=build-fuzz/fuzz/peephole_fuzz
[ -x "$fuzzer" ] || cmake --workflow --preset fuzz
mkdir -p build-fuzz/corpus build-fuzz/crashes
options=(-max_total_time="$seconds" -max_len=200000 -dict=fuzz/peephole.dict
    -artifact_prefix=build-fuzz/crashes/ -print_final_stats=1)
[ "$jobs" -gt 1 ] && options+=(-fork="$jobs")
exec "$fuzzer" "${options[@]}" build-fuzz/corpus tests/fixtures fuzz/seeds
