#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The benchmark: builds the program, writes synthetic listings, and times the
# filter on each beside `cat IN > OUT` (and a small listing beside `cp IN
# OUT`), with all processors, with two and with one; then checks each target
# and runs the in-memory benchmarks of the loader and the pass.
#
# usage: bench/run.sh [RUNS]            RUNS timed runs of each command, default 7
#        BENCH_CPUS=2,3 bench/run.sh    the two processors of the two-processor
#                                       runs (default 0,1); the one-processor
#                                       runs use the first of them
#
# The listings go to build/bench-data and are deleted as soon as each is
# measured; the largest (1 GiB) needs about 2.8 GiB of disk with the outputs.
# Every time is the median of the runs, the filter and the command beside it
# taking turns so that both see the same state of the machine; the spread is
# the range of the runs as a share of the median. The figures of the sweep
# over sizes go to build/bench-figures.txt, from which doc/plot.sh draws
# doc/performance.png. See doc/performance.md.
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-7}
case "$runs" in '' | *[!0-9]* | 0)
    echo "usage: bench/run.sh [RUNS]" >&2
    exit 2
    ;;
esac
two=${BENCH_CPUS:-0,1}
one=${two%%,*}

packages=(cmake ninja-build g++ libbenchmark-dev)
.ci/install-packages bench/run.sh "${packages[@]}"

cmake --preset default >/dev/null
cmake --build --preset bench >/dev/null

bin=build
data=build/bench-data
figures=build/bench-figures.txt
mkdir -p "$data"
trap 'rm -f "$data"/*.lst' EXIT

# Summary of the numbers on standard input: "median spread max".
stats() {
    sort -g | awk '{ v[NR] = $1 } END {
        m = v[int((NR + 1) / 2)]
        printf "%.6f %.3f %s\n", m, (m > 0 ? (v[NR] - v[1]) / m : 0), v[NR] }'
}

# listing KIND MIB: writes the listing; sets `in`, `bytes` and `longest`.
listing() {
    in=$data/$1-$2.lst
    longest=$("$bin/bench/peephole_gen" "$1" "$2" "$in")
    bytes=$(stat -c %s "$in")
}

# pin CPUS: the command prefix that runs on those processors ("all": any).
pin() { [ "$1" = all ] && echo "" || echo "taskset -c $1"; }

# versus CPUS N OTHER...: N runs of the filter on $in, each followed by one
# of OTHER (a command, with IN and OUT for its paths; a lone ">" sends its
# standard output to OUT). Sets t_f, s_f (median seconds and spread of the
# filter), t_o, s_o (the same for OTHER), peak_f, peak_o (KiB, the highest).
versus() {
    local cpus=$1 n=$2
    shift 2
    local out=$data/out.lst other_out=$data/other.lst
    local -a other=() redirect=()
    for w in "$@"; do
        case "$w" in
            IN) other+=("$in") ;;
            OUT) other+=("$other_out") ;;
            '>') redirect=(--stdout "$other_out") ;;
            *) other+=("$w") ;;
        esac
    done
    local -a p
    read -r -a p <<<"$(pin "$cpus")"
    # One untimed run of each, so both find the input in the page cache and
    # their outputs already there (both then replace or cut a whole file).
    "$bin/peephole" "$in" "$out" >/dev/null
    "$bin/bench/peephole_measure" "${redirect[@]}" -- "${other[@]}" >/dev/null
    local tf=() to=() kf=() ko=() secs kib status
    for ((i = 0; i < n; i++)); do
        read -r secs kib status < <("${p[@]}" "$bin/bench/peephole_measure" -- "$bin/peephole" "$in" "$out")
        [ "$status" = 0 ] || { echo "bench/run.sh: peephole failed on $in" >&2; exit 1; }
        tf+=("$secs") kf+=("$kib")
        read -r secs kib status < <("${p[@]}" "$bin/bench/peephole_measure" "${redirect[@]}" -- "${other[@]}")
        to+=("$secs") ko+=("$kib")
    done
    read -r t_f s_f _ < <(printf '%s\n' "${tf[@]}" | stats)
    read -r t_o s_o _ < <(printf '%s\n' "${to[@]}" | stats)
    read -r _ _ peak_f < <(printf '%s\n' "${kf[@]}" | stats)
    read -r _ _ peak_o < <(printf '%s\n' "${ko[@]}" | stats)
    rm -f "$out" "$other_out"
}

# row NAME CPUS OTHER_NAME: prints one row of the table and keeps its figures.
declare -A fig
row() {
    local name=$1 cpus=$2 other=$3
    awk -v name="$name" -v cpus="$cpus" -v other="$other" -v bytes="$bytes" -v tf="$t_f" \
        -v sf="$s_f" -v to="$t_o" -v so="$s_o" -v kib="$peak_f" -v longest="$longest" 'BEGIN {
        mib = bytes / 1048576
        printf "%-9s %-5s %9.3f %10.2f %6.0f%% %8.0f %10.2f %6.0f%% %-4s %7.2f %9.1f %10.1f\n",
            name, cpus, mib, tf * 1000, sf * 100, mib / tf, to * 1000, so * 100, other, tf / to,
            kib / 1024, (64 * 1048576 + 2 * longest) / 1048576
    }'
    fig[$name/$cpus]="$bytes $t_f $t_o $peak_f $longest"
}

header() {
    printf '%-9s %-5s %9s %10s %7s %8s %10s %7s %-4s %7s %9s %10s\n' listing cpus MiB "time ms" \
        spread MiB/s "other ms" spread "" ratio "peak MiB" "bound MiB"
}

echo "peephole beside cat IN > OUT (cp IN OUT for 4 KiB), median of $runs runs each;"
echo "cpus: all, $two, $one; peak: the filter's highest resident memory;"
echo "bound: 64 MiB plus twice the longest line"
header

# The benchmark mix at 50 MiB on all, two and one processors; 5 MiB; push
# lines alone, on one processor to compare its time per MiB with the mix's.
listing crlf 50
for cpus in all "$two" "$one"; do
    versus "$cpus" "$runs" cat IN '>'
    row mix-50 "$cpus" cat
done
rm -f "$in"
listing crlf 5
versus all "$runs" cat IN '>'
row mix-5 all cat
rm -f "$in"
listing push 200
for cpus in all "$one"; do
    versus "$cpus" "$runs" cat IN '>'
    row push-200 "$cpus" cat
done
rm -f "$in"
# Other shapes, for the record: LF breaks, long lines.
for kind in lf long; do
    listing "$kind" 50
    versus all "$runs" cat IN '>'
    row "$kind-50" all cat
    rm -f "$in"
done

# A small listing: one run is mostly starting the program, beside cp.
in=$data/small.lst
"$bin/bench/peephole_gen" crlf 1 "$data/one.lst" >/dev/null
head -c 4096 "$data/one.lst" >"$in"
rm -f "$data/one.lst"
bytes=$(stat -c %s "$in")
longest=20
versus all $((runs * 15)) cp IN OUT
row small-4k all cp
rm -f "$in"

# The sweep over sizes, for the plot and the memory bound: time and peak
# memory of the filter and of cat on all processors. The two largest get
# fewer runs.
: >"$figures"
echo "# MiB filter_ms cat_ms filter_peak_MiB cat_peak_MiB bound_MiB" >>"$figures"
for mib in 1 5 20 50 200 1024; do
    listing crlf "$mib"
    n=$runs
    [ "$mib" -ge 200 ] && n=$(((runs + 1) / 2))
    versus all "$n" cat IN '>'
    row "sweep-$mib" all cat
    awk -v bytes="$bytes" -v tf="$t_f" -v tc="$t_o" -v kf="$peak_f" -v kc="$peak_o" \
        -v longest="$longest" 'BEGIN {
        printf "%.3f %.2f %.2f %.1f %.1f %.1f\n", bytes / 1048576, tf * 1000, tc * 1000,
            kf / 1024, kc / 1024, (64 * 1048576 + 2 * longest) / 1048576 }' >>"$figures"
    rm -f "$in"
done

echo
echo "targets"
for key in "${!fig[@]}"; do echo "$key ${fig[$key]}"; done | awk -v two="$two" -v one="$one" '
    { split($0, f, " "); key = f[1]; bytes[key] = f[2]; t[key] = f[3]; o[key] = f[4]
      kib[key] = f[5]; longest[key] = f[6] }
    # A figure that must stay at most `limit`: met, or missed by how much.
    function check(what, value, limit) {
        if (value <= limit)
            printf "  %-62s %7.2f  met (at most %s)\n", what, value, limit
        else
            printf "  %-62s %7.2f  NOT MET: %.0f%% over %s\n", what, value, (value / limit - 1) * 100, limit
    }
    function per_mib(key) { return t[key] / (bytes[key] / 1048576) }
    END {
        check("50 MiB, all processors, time / cat", t["mix-50/all"] / o["mix-50/all"], 1.0)
        check("50 MiB, two processors, time / cat", t["mix-50/" two] / o["mix-50/" two], 1.3)
        check("50 MiB, one processor, time / cat", t["mix-50/" one] / o["mix-50/" one], 2.0)
        check("5 MiB, all processors, time / cat", t["mix-5/all"] / o["mix-5/all"], 1.5)
        check("all-push 200 MiB, one processor, time per MiB / the mix", per_mib("push-200/" one) / per_mib("mix-50/" one), 1.2)
        check("4 KiB listing, one run, time / cp", t["small-4k/all"] / o["small-4k/all"], 1.0)
        worst = 0
        for (key in kib) {
            bound = 64 * 1048576 + 2 * longest[key]
            r = kib[key] * 1024 / bound
            if (r > worst) { worst = r; worst_key = key }
        }
        check("peak memory / (64 MiB + twice the longest line), worst: " worst_key, worst, 1.0)
    }'
echo
echo "figures of the sweep: $figures (doc/plot.sh draws them)"

echo
echo "in-memory benchmarks (build/bench/peephole_bench)"
(cd "$data" && "../bench/peephole_bench" --benchmark_min_time=0.5)
