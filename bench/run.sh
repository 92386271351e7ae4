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
# The listings and every output go to a tmpfs (/dev/shm, or BENCH_DATA when
# set), where a flush costs nothing, so that only the work of each program is
# timed; each listing is deleted as soon as it is measured, and the largest
# (1 GiB) needs about 2.8 GiB of memory there with the outputs.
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
data=${BENCH_DATA:-/dev/shm/peephole-bench}
figures=build/bench-figures.txt
mkdir -p "$data"
trap 'rm -rf "$data"' EXIT

# Summary of the numbers on standard input: "median spread max".
stats() {
    sort -g | awk '{ v[NR] = $1 } END {
        m = v[int((NR + 1) / 2)]
        printf "%.6f %.3f %s\n", m, (m > 0 ? (v[NR] - v[1]) / m : 0), v[NR] }'
}

# listing KIND SIZE: writes the listing (SIZE in MiB, or NK for N KiB, the
# start of a 1 MiB listing); sets `in`, `bytes` and `longest`.
listing() {
    in=$data/$1-$2.lst
    case "$2" in
        *K)
            "$bin/bench/peephole_gen" "$1" 1 "$data/cut.lst" >/dev/null
            head -c $((${2%K} * 1024)) "$data/cut.lst" >"$in"
            rm -f "$data/cut.lst"
            longest=$(awk '{ if (length($0) + 1 > n) n = length($0) + 1 } END { print n }' "$in")
            ;;
        *) longest=$("$bin/bench/peephole_gen" "$1" "$2" "$in") ;;
    esac
    bytes=$(stat -c %s "$in")
}

# pin CPUS: the command prefix that runs on those processors ("all": any).
pin() { [ "$1" = all ] && echo "" || echo "taskset -c $1"; }

# versus CPUS N OUT OTHER...: N runs of the filter on $in writing OUT (a path,
# /dev/null, or "|" for /dev/stdout into a pipe), each followed by one of
# OTHER (a command, with IN and OUT for its paths; a lone ">" sends its
# standard output to OUT). Sets t_f, s_f (median seconds and spread of the
# filter), t_o, s_o (the same for OTHER), ratio, s_r (the median and spread
# of the run-by-run ratios), peak_f, peak_o (KiB, the highest).
versus() {
    local cpus=$1 n=$2 target=$3
    shift 3
    local out=$data/out.lst other_out=$data/other.lst
    local -a other=() redirect=() filter=(-- "$bin/peephole" "$in" "$out")
    case "$target" in
        '|') filter=(--pipe -- "$bin/peephole" "$in" /dev/stdout) ;;
        file) ;;
        *) filter=(-- "$bin/peephole" "$in" "$target") ;;
    esac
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
    "$bin/bench/peephole_measure" "${filter[@]}" >/dev/null
    "$bin/bench/peephole_measure" "${redirect[@]}" -- "${other[@]}" >/dev/null
    local tf=() to=() kf=() ko=() r=() secs kib status a
    for ((i = 0; i < n; i++)); do
        read -r secs kib status < <("${p[@]}" "$bin/bench/peephole_measure" "${filter[@]}")
        [ "$status" = 0 ] || { echo "bench/run.sh: peephole failed on $in" >&2; exit 1; }
        tf+=("$secs") kf+=("$kib")
        a=$secs
        read -r secs kib status < <("${p[@]}" "$bin/bench/peephole_measure" "${redirect[@]}" -- "${other[@]}")
        to+=("$secs") ko+=("$kib")
        r+=("$(awk -v a="$a" -v b="$secs" 'BEGIN { printf "%.6f", a / b }')")
    done
    read -r t_f s_f _ < <(printf '%s\n' "${tf[@]}" | stats)
    read -r t_o s_o _ < <(printf '%s\n' "${to[@]}" | stats)
    read -r ratio s_r _ < <(printf '%s\n' "${r[@]}" | stats)
    read -r _ _ peak_f < <(printf '%s\n' "${kf[@]}" | stats)
    read -r _ _ peak_o < <(printf '%s\n' "${ko[@]}" | stats)
    rm -f "$out" "$other_out"
}

# row NAME CPUS OTHER_NAME: prints one row of the table and keeps its figures.
declare -A fig
row() {
    local name=$1 cpus=$2 beside=$3
    awk -v name="$name" -v cpus="$cpus" -v other="$beside" -v bytes="$bytes" -v tf="$t_f" \
        -v sf="$s_f" -v to="$t_o" -v so="$s_o" -v ratio="$ratio" -v sr="$s_r" -v kib="$peak_f" \
        -v longest="$longest" 'BEGIN {
        mib = bytes / 1048576
        printf "%-12s %-5s %9.3f %9.2f %5.0f%% %7.0f %9.2f %5.0f%% %-4s %6.2f %5.0f%% %8.1f %8.1f\n",
            name, cpus, mib, tf * 1000, sf * 100, mib / tf, to * 1000, so * 100, other, ratio,
            sr * 100, kib / 1024, (16 * 1048576 + 2 * longest) / 1048576
    }'
    fig[$name/$cpus]="$bytes $t_f $ratio $peak_f $longest"
}

header() {
    printf '%-12s %-5s %9s %9s %6s %7s %9s %6s %-4s %6s %6s %8s %8s\n' listing cpus MiB \
        "time ms" spread MiB/s "other ms" spread "" ratio spread "peak MiB" "bound"
}

echo "peephole beside cp IN OUT (up to 1 MiB) or cat IN > OUT, on a tmpfs, median of"
echo "$runs runs each (small listings more), taking turns; ratio: the median of the"
echo "run-by-run ratios and their spread; cpus: all, $two, $one; peak: the filter's"
echo "highest resident memory; bound: 16 MiB plus twice the longest line"
header

# The mix at every size on all processors: beside cp up to 1 MiB, where
# starting the program is much of a run, beside cat above.
for size in 4K 64K 256K 1; do
    listing crlf "$size"
    versus all $((runs * 5)) file cp IN OUT
    row "mix-$size" all cp
    rm -f "$in"
done
for size in 5 50 200; do
    listing crlf "$size"
    n=$runs
    [ "$size" -ge 200 ] && n=$(((runs + 1) / 2))
    versus all "$n" file cat IN '>'
    row "mix-$size" all cat
    if [ "$size" = 50 ]; then
        for cpus in "$two" "$one"; do
            versus "$cpus" "$runs" file cat IN '>'
            row mix-50 "$cpus" cat
        done
        # The program beside its work written as a plain client of the
        # library's stream on 8 workers (bench/step_client.c): read a part,
        # step, write, with no reads at offsets.
        versus all "$runs" file "$bin/bench/peephole_step_client" IN OUT
        row mix-50-step all step
    fi
    if [ "$size" = 200 ]; then
        # The same listing to a device and to a pipe: written directly.
        versus all "$n" /dev/null cat IN '>'
        row mix-200-null all cat
        versus all "$n" '|' cat IN '>'
        row mix-200-pipe all cat
    fi
    rm -f "$in"
done
# The other shapes, each beside the mix per MiB.
for kind in lf long push; do
    listing "$kind" 50
    versus all "$runs" file cat IN '>'
    row "$kind-50" all cat
    rm -f "$in"
done

# The mix in UTF-16LE, as Windows PowerShell writes it, beside the program
# on its UTF-8 twin.
listing crlf 50
twin=$data/twin-utf8.lst
mv "$in" "$twin"
in=$data/crlf-50-utf16le.lst
{ printf '\377\376' && iconv -f utf-8 -t utf-16le "$twin"; } >"$in"
bytes=$(stat -c %s "$in")
versus all "$runs" file "$bin/peephole" "$twin" OUT
row utf16-50 all utf8
rm -f "$in" "$twin"

# The sweep over sizes, for the plot: time and peak memory of the filter and
# of cat, on all processors and on one. The two largest get fewer runs.
: >"$figures"
echo "# MiB cpus filter_ms cat_ms filter_peak_MiB cat_peak_MiB bound_MiB" >>"$figures"
for mib in 1 5 20 50 200 1024; do
    listing crlf "$mib"
    n=$runs
    [ "$mib" -ge 200 ] && n=$(((runs + 1) / 2))
    for cpus in all "$one"; do
        versus "$cpus" "$n" file cat IN '>'
        row "sweep-$mib" "$cpus" cat
        awk -v bytes="$bytes" -v cpus="$cpus" -v tf="$t_f" -v tc="$t_o" -v kf="$peak_f" \
            -v kc="$peak_o" -v longest="$longest" 'BEGIN {
            printf "%.3f %s %.2f %.2f %.1f %.1f %.1f\n", bytes / 1048576, cpus, tf * 1000,
                tc * 1000, kf / 1024, kc / 1024, (16 * 1048576 + 2 * longest) / 1048576 }' \
            >>"$figures"
    done
    rm -f "$in"
done

echo
echo "targets"
for key in "${!fig[@]}"; do echo "$key ${fig[$key]}"; done | awk -v two="$two" -v one="$one" '
    { key = $1; bytes[key] = $2; t[key] = $3; r[key] = $4; kib[key] = $5; longest[key] = $6 }
    # A figure that must stay at most `limit`: met, or missed by how much.
    function check(what, value, limit) {
        if (value <= limit)
            printf "  %-76s %6.2f  met (at most %s)\n", what, value, limit
        else
            printf "  %-76s %6.2f  NOT MET: %.0f%% over %s\n", what, value, (value / limit - 1) * 100, limit
    }
    function per_mib(key) { return t[key] / (bytes[key] / 1048576) }
    function memory(what, key) {
        check(what ", peak MiB / (16 MiB + twice the longest line)",
              kib[key] * 1024 / (16 * 1048576 + 2 * longest[key]), 1.0)
    }
    END {
        split("4K 64K 256K 1", small, " ")
        for (i = 1; i <= 4; i++)
            check("mix " small[i] (small[i] ~ /K/ ? "iB" : " MiB") ", all processors, time / cp", r["mix-" small[i] "/all"], 1.0)
        split("5 50 200", large, " ")
        for (i = 1; i <= 3; i++)
            check("mix " large[i] " MiB, all processors, time / cat", r["mix-" large[i] "/all"], 1.0)
        check("mix 50 MiB, two processors, time / cat", r["mix-50/" two], 1.2)
        check("mix 50 MiB, one processor, time / cat", r["mix-50/" one], 1.6)
        memory("200 MiB to a file", "mix-200/all")
        memory("200 MiB to /dev/null", "mix-200-null/all")
        memory("200 MiB to /dev/stdout, piped", "mix-200-pipe/all")
        check("mix 50 MiB in UTF-16LE, all processors, time / its UTF-8 twin", r["utf16-50/all"], 1.3)
        printf "  %-76s %6.2f  (no target)\n", "mix 50 MiB, all processors, time / a read, step, write client of the library",
            r["mix-50-step/all"]
        split("lf long push", shape, " ")
        for (i = 1; i <= 3; i++)
            check(shape[i] " 50 MiB, time per MiB / the mix", per_mib(shape[i] "-50/all") / per_mib("mix-50/all"), 1.2)
    }'
# The library over the same 50 MiB of the mix in memory, beside the program
# on it in a tmpfs file (the mix-50 row above): one call on the threads it
# plans, a stream in parts of 64 KiB beside one call on one thread, streams
# in small parts beside the stream handed the whole listing, and a stream
# with eight workers beside one call and beside the stream without them;
# then the memory a fresh call and a fresh stream with workers add.
echo
echo "the library (build/bench/peephole_library_bench), median of $runs repetitions"
read -r _ t_program _ <<<"${fig[mix-50/all]}"
# Each kind of row has a process of its own: what the C library keeps of one
# row's memory for the next changed the next row's time by a fifth either
# way (a UTF-16 call after the plain ones). The memory rows have a counter
# of their own, and so a run of their own too.
(cd build && for rows in library_rewrite/ library_rewrite_one_thread library_rewrite_utf16 \
    library_stream/ library_stream_workers library_memory; do
    bench/peephole_library_bench --benchmark_repetitions="$runs" --benchmark_filter="$rows" \
        --benchmark_report_aggregates_only=true --benchmark_format=csv 2>/dev/null
done) |
    awk -F, -v program="$t_program" '
    # Each row is "NAME/real_time_STAT": the median its real time in ms, in
    # column 3; the coefficient of variation a fraction, in column 6.
    { gsub(/"/, "", $1) }
    $1 == "name" { for (i = 1; i <= NF; i++) if ($i ~ /peak_added_MiB/) peak_col = i }
    $1 ~ /^library_memory\/.*_median$/ {
        name = $1; sub(/\/iterations.*$/, "", name); peak[name] = $peak_col; next }
    $1 ~ /_median$/ { name = $1; sub(/\/real_time_median$/, "", name); ms[name] = $3 }
    $1 ~ /_cv$/ { name = $1; sub(/\/real_time_cv$/, "", name); cv[name] = $6 * 100 }
    function check(what, value, limit) {
        if (value <= limit)
            printf "  %-76s %6.2f  met (at most %s)\n", what, value, limit
        else
            printf "  %-76s %6.2f  NOT MET: %.0f%% over %s\n", what, value, (value / limit - 1) * 100, limit
    }
    END {
        for (name in ms) printf "  %-40s %9.2f ms  (cv %.1f%%)\n", name, ms[name], cv[name]
        check("peephole_rewrite over 50 MiB / the program on it in a tmpfs file",
              ms["library_rewrite"] / (program * 1000), 1.0)
        check("a stream in parts of 64 KiB / one call on one thread",
              ms["library_stream/65536"] / ms["library_rewrite_one_thread"], 1.2)
        check("a stream in parts of 4 KiB, room of 4 KiB / the stream handed all at once",
              ms["library_stream/4096"] / ms["library_stream/0"], 1.1)
        check("a stream in parts of 64 KiB, room of 64 KiB / the stream handed all at once",
              ms["library_stream/65536"] / ms["library_stream/0"], 1.05)
        check("peephole_rewrite over the 50 MiB in UTF-16LE / over its UTF-8 twin",
              ms["library_rewrite_utf16"] / ms["library_rewrite"], 1.3)
        check("8 workers, parts and room of 64 KiB / one call",
              ms["library_stream_workers/65536/8"] / ms["library_rewrite"], 1.2)
        check("8 workers, parts and room of 64 KiB / the stream without workers",
              ms["library_stream_workers/65536/8"] / ms["library_stream/65536"], 0.6)
        # The memory a fresh call or stream adds, beside the bound of the
        # program (16 MiB and twice the longest line, a few bytes here).
        split("one call|8 workers, parts of 64 KiB,", how, "|")
        split("the mix|UTF-16LE", what, "|")
        for (w = 0; w <= 1; w++)
            for (h = 0; h <= 1; h++)
                if ((key = "library_memory/" w "/" (h ? 8 : 0)) in peak)
                    check(how[h + 1] " 50 MiB of " what[w + 1] ", peak MiB added / 16 MiB",
                          peak[key] / 16, 1.0)
    }'

# The Python package (python/), installed into a venv of Debian's Python,
# on the same machine state: bench/python_bench.py (doc/python.md).
.ci/install-packages bench/run.sh python3-dev python3-venv python3-setuptools python3-wheel
cmake --build build --target peephole_shared >/dev/null
/usr/bin/python3 -m venv --system-site-packages build/python-venv
build/python-venv/bin/pip install -q --no-build-isolation ./python >/dev/null
echo
build/python-venv/bin/python bench/python_bench.py "$bin" "$data" "$runs"

echo
echo "figures of the sweep: $figures (doc/plot.sh draws them)"
echo
echo "in-memory benchmarks (build/bench/peephole_bench)"
(cd build && bench/peephole_bench --benchmark_min_time=0.5)
