#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Draws doc/performance.png from the figures of bench/run.sh's sweep over
# listing sizes: wall time and peak memory against listing size, for the
# filter and for `cat IN > OUT`, on all processors and on one, on
# logarithmic scales.
#
# usage: doc/plot.sh [FIGURES]   default doc/performance-figures.txt
#
# bench/run.sh leaves its figures in build/bench-figures.txt; the ones the
# page shows are kept beside it, in doc/performance-figures.txt. Needs
# gnuplot (Debian: gnuplot-nox).
set -euo pipefail
cd "$(dirname "$0")"
figures=${1:-performance-figures.txt}
command -v gnuplot >/dev/null || { echo "doc/plot.sh: please install gnuplot-nox" >&2; exit 2; }
gnuplot <<EOF
set terminal pngcairo size 1100,440 font "DejaVu Sans,10"
set output "performance.png"
set multiplot layout 1,2
set logscale xy
set grid
set key top left
set xrange [0.7:1500]
set xlabel "listing size (MiB)"
set title "wall time"
set ylabel "ms"
# The sweep's rows take turns: all processors, then one, for each size.
plot "$figures" every 2 using 1:3 with linespoints lw 2 title "peephole IN OUT, all processors", \
     "$figures" every 2::1 using 1:3 with linespoints lw 2 title "peephole IN OUT, one processor", \
     "$figures" every 2 using 1:4 with linespoints lw 2 title "cat IN > OUT"
set title "peak resident memory"
set ylabel "MiB"
set yrange [1:300]
set key top left
plot "$figures" every 2 using 1:5 with linespoints lw 2 title "peephole IN OUT, all processors", \
     "$figures" every 2::1 using 1:5 with linespoints lw 2 title "peephole IN OUT, one processor", \
     "$figures" every 2 using 1:6 with linespoints lw 2 title "cat IN > OUT", \
     "$figures" every 2 using 1:7 with lines dt 2 lw 2 title "16 MiB + twice the longest line"
unset multiplot
EOF
echo "doc/performance.png"
