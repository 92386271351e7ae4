#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs a Windows program under wine, quietly and without keeping the caller
# waiting.
#
# usage: wine-run.sh PROGRAM.exe [ARG...]
#        wine-run.sh --report PROGRAM.exe [ARG...]
#                                           the same, and a run that fails says so
#        wine-run.sh --prefix PROGRAM.exe   prints the prefix PROGRAM runs in
#
# - wine's debug and first-start messages stay off standard error, which the
#   end-to-end checks require to be empty; its error messages (the err
#   channel, silent in a run that goes well) reach it, so that a run that
#   wine could not carry out says why;
# - file names pass between Linux and the program unchanged, whatever the
#   caller's locale;
# - the prefix (wine's Windows folder tree) is WINEPREFIX when set; else the
#   build folder's own, wine-prefix in the nearest folder above PROGRAM (or,
#   for a program named without a folder, such as cmd, above the current
#   folder) that holds a CMakeCache.txt, so that two builds tested at once
#   never share a wine server; else one under $HOME. It is created on first
#   use;
# - wine's server and its background programs are started here with no
#   inherited streams. Started by the program's own wine, they would hold on
#   to its standard output and error long after it ends, and whoever reads
#   them (ctest, a pipe) would wait that long too. They serve every run that
#   follows for a minute.
# - wine runs with the address space laid out without randomization
#   (setarch -R). Debian's wine64 is a fixed-address loader with no
#   preloader, so nothing reserves the addresses every Windows process
#   needs; its heap starts at a random address above the loader, and about
#   one start in 4000 it lies over the shared user data page (0x7ffe0000):
#   wine then stops at once with status 1 and "failed to map the shared user
#   data: c0000018" on its error channel, before the program runs. Laid out
#   as linked, the heap stays clear of it.
# The prefix's creation and the server's start happen under a lock, so that
# tests run in parallel do not race.
#
# With --report (the unit tests run so), a run that ends with a status other
# than 0 ends with a line on standard error that gives the status and the
# prefix, which a test's log would not show otherwise. Without it, wine
# becomes the program (exec), so that a signal sent to this script's process
# reaches it.
set -eu
# wine itself wants a home folder; a bare environment may not name one.
export HOME=${HOME:-$(getent passwd "$(id -u)" | cut -d: -f6)}
# The build folder PROGRAM is in, or the current folder is in; empty when
# there is none.
build_folder() {
    local dir
    case "$1" in
        */*) dir=$(cd "$(dirname "$1")" 2>/dev/null && pwd) || return 0 ;;
        *) dir=$PWD ;;
    esac
    while :; do
        [ -f "$dir/CMakeCache.txt" ] && { echo "$dir"; return 0; }
        [ "$dir" = / ] && return 0
        dir=$(dirname "$dir")
    done
}
query=false report=false
if [ "${1:-}" = --prefix ]; then query=true; shift; fi
if [ "${1:-}" = --report ]; then report=true; shift; fi
if [ -z "${WINEPREFIX:-}" ]; then
    build=$(build_folder "${1:-}")
    WINEPREFIX=${build:+$build/wine-prefix}
    WINEPREFIX=${WINEPREFIX:-$HOME/.wine-peephole}
fi
export WINEPREFIX
if $query; then echo "$WINEPREFIX"; exit 0; fi
export WINEDEBUG=-all,err+all
# No prompts to install wine's .NET and HTML engines: nothing here needs them,
# and CI has no display to show a prompt on.
export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree,mshtml=}
# File names on Linux are UTF-8 bytes; wine turns them into the program's
# wide names by the locale's character set, so it must be UTF-8 (C.UTF-8 is on
# every Debian machine).
export LC_ALL=C.UTF-8
mkdir -p "$(dirname "$WINEPREFIX")"
(
    flock 9
    if [ ! -f "$WINEPREFIX/system.reg" ]; then
        wineboot -i </dev/null >/dev/null 2>&1 9>&- || true
        wineserver -w 9>&-
    fi
    # Exit status 0: no server was running and this one has just started.
    if wineserver -p60 </dev/null >/dev/null 2>&1 9>&-; then
        wine cmd /c exit </dev/null >/dev/null 2>&1 9>&- || true
    fi
) 9>"$WINEPREFIX.lock"
$report || exec setarch -R wine "$@"
status=0
setarch -R wine "$@" || status=$?
if [ $status -ne 0 ]; then
    echo "wine-run.sh: $1 ended with status $status under wine (WINEPREFIX=$WINEPREFIX)" >&2
fi
exit $status
