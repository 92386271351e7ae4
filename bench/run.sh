#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The benchmark: builds the program, writes synthetic listings, and times the
# filter on each against `cat IN > OUT`, the cost of only moving the bytes.
# Then runs the in-memory benchmarks of the loader and the pass.
#
# usage: bench/run.sh [RUNS]     RUNS timed runs of each command, default 7
#        BENCH_CPUS=0,1 bench/run.sh   runs every timed command on those
#                                      processors only (taskset), to see the
#                                      figures of a smaller machine
#
# The listings go to build/bench-data and are deleted as soon as each is
# measured; the largest needs about 600 MiB of disk with its two outputs.
# Every figure is the median of RUNS runs, the filter and cat taking turns so
# that both see the same state of the machine. See docs/performance.md.
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-7}
case "$runs" in '' | *[!0-9]* | 0)
    echo "usage: bench/run.sh [RUNS]" >&2
    exit 2
    ;;
esac

packages=(cmake ninja-build g++ libbenchmark-dev)
missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
    if [ "$(id -u)" != 0 ]; then
        echo "bench/run.sh: please install ${missing[*]}" >&2
        exit 2
    fi
    apt-get update
    DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${missing[@]}"
fi

cmake --preset default >/dev/null
cmake --build --preset bench >/dev/null

bin=build
pin=()
[ -n "${BENCH_CPUS:-}" ] && pin=(taskset -c "$BENCH_CPUS")
data=build/bench-data
mkdir -p "$data"
trap 'rm -f "$data"/*.lst' EXIT

median() { sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

# measure KIND MIB: one row of the table, and the figures for the targets.
results=()
measure() {
    local kind=$1 mib=$2 name="$1-$2"
    local in=$data/$name.lst out=$data/out.lst floor=$data/cat.lst
    "$bin/bench/peephole_gen" "$kind" "$mib" "$in"
    local bytes
    bytes=$(stat -c %s "$in")
    # One untimed run of each, so both start with the input in the page cache
    # and their output files existing.
    "$bin/peephole" "$in" "$out" >/dev/null
    cat "$in" >"$floor"
    local t_filter=() t_cat=() rss=()
    for ((i = 0; i < runs; i++)); do
        read -r secs kib status < <("${pin[@]}" "$bin/bench/peephole_measure" -- "$bin/peephole" "$in" "$out")
        [ "$status" = 0 ] || { echo "bench/run.sh: peephole failed on $name" >&2; exit 1; }
        t_filter+=("$secs")
        rss+=("$kib")
        read -r secs kib status < <("${pin[@]}" "$bin/bench/peephole_measure" --stdout "$floor" -- cat "$in")
        t_cat+=("$secs")
    done
    local tf tc peak
    tf=$(printf '%s\n' "${t_filter[@]}" | median)
    tc=$(printf '%s\n' "${t_cat[@]}" | median)
    peak=$(printf '%s\n' "${rss[@]}" | sort -n | tail -1)
    rm -f "$in" "$out" "$floor"
    awk -v name="$name" -v bytes="$bytes" -v tf="$tf" -v tc="$tc" -v kib="$peak" 'BEGIN {
        mib = bytes / 1048576
        printf "%-10s %8.1f %10.1f %8.0f %10.1f %10.2f %8.1f %7.2f\n",
            name, mib, tf * 1000, mib / tf, kib / 1024, kib * 1024 / bytes, tc * 1000, tf / tc
    }'
    results+=("$name $bytes $tf $tc $peak")
}

echo "peephole against cat IN > OUT, median of $runs runs each${BENCH_CPUS:+, on processors $BENCH_CPUS}"
printf '%-10s %8s %10s %8s %10s %10s %8s %7s\n' \
    listing MiB "time ms" MiB/s "peak MiB" "peak/in" "cat ms" ratio
measure crlf 5
measure crlf 50
measure crlf 200
measure lf 50
measure long 50

echo
echo "targets"
printf '%s\n' "${results[@]}" | awk '
    { bytes[$1] = $2; t[$1] = $3; c[$1] = $4; kib[$1] = $5; rate[$1] = $2 / 1048576 / $3 }
    function check(what, value, ok) { printf "  %-58s %6.2f  %s\n", what, value, ok ? "met" : "NOT MET" }
    END {
        check("wall time / cat, 50 MiB CR LF (at most 3)", t["crlf-50"] / c["crlf-50"],
              t["crlf-50"] <= 3 * c["crlf-50"])
        check("peak resident memory / input, 50 MiB CR LF (at most 1.75)",
              kib["crlf-50"] * 1024 / bytes["crlf-50"], kib["crlf-50"] * 1024 <= 1.75 * bytes["crlf-50"])
        check("MiB/s at 200 MiB / MiB/s at 50 MiB (at least 0.8)", rate["crlf-200"] / rate["crlf-50"],
              rate["crlf-200"] >= 0.8 * rate["crlf-50"])
        check("time per MiB, LF / CR LF (at most 1.5)", rate["crlf-50"] / rate["lf-50"],
              rate["crlf-50"] <= 1.5 * rate["lf-50"])
        check("MiB/s, long lines / short lines (at least 1)", rate["long-50"] / rate["crlf-50"],
              rate["long-50"] >= rate["crlf-50"])
    }'

echo
echo "in-memory benchmarks (build/bench/peephole_bench)"
(cd "$data" && "${pin[@]}" "../bench/peephole_bench" --benchmark_min_time=0.5)
