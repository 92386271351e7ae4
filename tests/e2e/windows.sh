#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# End-to-end checks that only the Windows build has: the null device NUL,
# backslashes in paths, pipes in every spelling, the access rules a replaced
# listing keeps under wine, symbolic links, a file the user may not write, an
# output another program holds open, and Ctrl+C while the listing is being
# written.
#
# usage: windows.sh WRAPPER HELPER.exe PROGRAM.exe
#        e.g. windows.sh cmake/wine-run.sh build-windows/tests/win_helper.exe \
#                 build-windows/peephole.exe
# HELPER is tests/win_helper.cpp built: a pipe server, and a program that
# holds a file open.
set -u
absolute() { echo "$(cd "$(dirname "$1")" && pwd)/$(basename "$1")"; }
# The source tree, for the version and the copyright line.
root=$(cd "$(dirname "$0")/../.." && pwd)
[ $# = 3 ] || { echo "usage: windows.sh WRAPPER HELPER.exe PROGRAM.exe" >&2; exit 2; }
wrapper=$(absolute "$1")
helper=$(absolute "$2")
prog=$(absolute "$3")
nl=$'\r\n'

. "$(dirname "$0")/lib.sh"
begin_cases
holder=
extra_cleanup() { [ -n "$holder" ] && kill "$holder" 2>/dev/null; }

run() { "$wrapper" "$prog" "$@"; }

# hold FILE r|rw: another Windows program holds FILE open until release.
hold() {
    "$wrapper" "$helper" hold "$1" "$2" 60 >"$work/held.txt" 2>/dev/null </dev/null &
    holder=$!
    for _ in $(seq 300); do
        grep -q held "$work/held.txt" 2>/dev/null && return 0
        sleep 0.1
    done
    return 1
}
release() {
    kill "$holder" 2>/dev/null
    wait "$holder" 2>/dev/null
    holder=
    rm -f "$work/held.txt"
}

# The user's read and write bits and everyone else's: what the Windows side
# of wine can tell apart and keep (see the mode cases).
rw_bits() { printf '%o' $((0$(stat -c %a "$1") & 0606)); }

# The inputs every case finds in its folder.
printf "push 'a'\npush 'b'\n" >"$inputs/in.lst"
printf "push 'a','b'\r\n" >"$inputs/merged.lst"
printf 'kept\r\n' >"$inputs/kept.lst"
# A listing of some MiB, for the cases that need a run to last or a spool,
# and what the program writes for it.
awk 'BEGIN { for (i = 0; i < 200000; i++) printf "push '"'"'%d'"'"'\nret\n", i }' >"$shared/big.lst"
run "$shared/big.lst" "$shared/big.want" >/dev/null 2>&1 </dev/null
seal_shared

# Windows names its null device NUL, in any case and in every folder; no
# file of that name is made, and as an input it holds nothing.
for spelling in NUL nul 'folder\NUL'; do
    fresh
    mkdir folder
    expect "$spelling as output" "END$nl" 0 "${spelling//\\//}" absent -- run in.lst "$spelling"
done
fresh
expect "NUL as input" "ERR_SIZE$nl" 1 out.lst absent -- run NUL out.lst
# A backslash separates folders as a slash does.
fresh
mkdir folder
expect "backslashes in paths" "END$nl" 0 folder/out.lst merged.lst -- run in.lst 'folder\out.lst'

# Pipes, in every spelling Windows accepts: the filter writes into the only
# instance of the helper's pipe, and the helper checks the bytes. A look at
# the path before writing would take that instance.
pipe=peephole-e2e-$$
for spelling in "\\\\.\\pipe\\$pipe" "//./pipe/$pipe" "\\\\?\\pipe\\$pipe" "//?/PIPE/$pipe" \
    "\\/.\\pipe/$pipe"; do
    fresh
    expect "a pipe spelled $spelling" "END$nl" 0 -- \
        "$wrapper" "$helper" pipe "$pipe" merged.lst "Z:$prog" in.lst "$spelling"
done

# DOS device names are the device in any folder, whatever follows them: no
# file is made for them.
for name in 'folder\nul.txt' 'NUL:' 'nul  ' 'folder/Nul .lst'; do
    fresh
    mkdir folder
    expect "the null device as $name" "END$nl" 0 -- run in.lst "$name"
    check "no file is made for the device name $name" [ -z "$(ls folder)" ]
done

# Access rules. Under wine the Windows side sees a file's Unix mode as its
# access rules: the owner may write or not, everyone else may read, write,
# both or neither; group and execute bits are not there to see. A replaced
# listing keeps exactly those rules, so everyone else gets no more than the
# old file gave them.
for mode in 600 640 755 4750 644; do
    fresh
    cp kept.lst out.lst
    chmod "$mode" out.lst
    expect "replacing a file of mode $mode" "END$nl" 0 out.lst merged.lst -- run in.lst out.lst
    check "the listing of mode $mode keeps its rules ($(stat -c %a out.lst))" \
        [ "$(rw_bits out.lst)" = "$(printf '%o' $((0$mode & 0606)))" ]
done

# Symbolic links: the file a link names is replaced and the link stays. A
# link to a missing file is refused, as wine does not show where it leads:
# the link stays and nothing is made.
fresh
mkdir sub
cp kept.lst sub/target.lst
ln -s sub/target.lst link.lst
expect "through a link" "END$nl" 0 sub/target.lst merged.lst -- run in.lst link.lst
check "the link stays a link" [ -L link.lst ]
fresh
mkdir sub
ln -s sub/none.lst dangling.lst
expect "a link to a missing file" "ERR_ED" 1 sub/none.lst absent -- run in.lst dangling.lst
check "the link to a missing file stays a link" [ -L dangling.lst ]

# Another program holds the output open. Sharing reading and writing, it
# keeps the listing from being renamed over it, and the listing is copied
# into it; the input's own file is not written in place. Sharing only
# reading, it keeps the listing out altogether.
fresh
cp kept.lst out.lst
if hold out.lst rw; then
    expect "an output held open, shared for writing" "END$nl" 0 out.lst merged.lst -- \
        run in.lst out.lst
    release
else
    own_checks "holding the output open"
    result "holding the output open" " the helper did not start"
fi
fresh
cp in.lst same.lst
if hold same.lst rw; then
    expect "the input held open as the output" "ERR_ED" 1 same.lst in.lst -- run same.lst same.lst
    release
else
    own_checks "holding the input open"
    result "holding the input open" " the helper did not start"
fi

# Ctrl+C while the listing is being written: wine delivers it as SIGINT. The
# output is held open, sharing only reading, so the run waits with its
# temporary beside the output until it gives up; the event comes meanwhile.
# It removes the temporary and ends the run with STATUS_CONTROL_C_EXIT
# (0xC000013A, whose low byte is the status a Unix parent sees).
fresh
cp kept.lst out.lst
own_checks "Ctrl+C while writing"
if hold out.lst r; then
    # Started as itself, not through a function: its process is the one
    # signalled.
    "$wrapper" "$prog" "$shared/big.lst" out.lst >"$work/run/stdout" 2>/dev/null </dev/null &
    pid=$!
    for _ in $(seq 1000); do
        [ -n "$(find . -name '.out.lst.*' -print)" ] && break
        sleep 0.01
    done
    kill -INT "$pid"
    wait "$pid"
    status=$?
    check "Ctrl+C ends the run with STATUS_CONTROL_C_EXIT ($status)" [ "$status" = $((0x3a)) ]
    check "Ctrl+C prints no code word" [ ! -s "$work/run/stdout" ]
    check "Ctrl+C leaves the output as it was" cmp -s out.lst kept.lst
    check "Ctrl+C leaves no temporary" [ -z "$(find . -name '.?*' -print)" ]
    release
else
    result "holding the output for Ctrl+C" " the helper did not start"
fi

# Paths of more than 300 characters, far past the old limit of 260, as the
# input and as an output made, replaced, and replaced through its full
# Windows path with backslashes; and an output whose own path is just short
# enough while its temporary's is not. Wine takes long paths in either
# spelling; Windows takes them only as the program passes them on.
deep=$(printf 'folder_%02d/' $(seq 30))
fresh
mkdir -p "$deep"
cp in.lst "$deep/in.lst"
# Z:, this folder, a backslash, the folders and in.lst: what the system counts.
long=$((2 + ${#PWD} + 1 + ${#deep} + 6))
check "the long path is long ($long characters)" [ "$long" -gt 300 ]
expect "a long input and a new long output" "END$nl" 0 "$deep/out.lst" merged.lst -- \
    run "$deep/in.lst" "$deep/out.lst"
fresh
mkdir -p "$deep"
cp in.lst "$deep/in.lst"
cp kept.lst "$deep/out.lst"
expect "a long output replaced" "END$nl" 0 "$deep/out.lst" merged.lst -- \
    run "$deep/in.lst" "$deep/out.lst"
fresh
mkdir -p "$deep"
cp in.lst "$deep/in.lst"
cp kept.lst "$deep/out.lst"
windows_deep="Z:${PWD//\//\\}\\${deep//\//\\}"
expect "a long output by its full Windows path" "END$nl" 0 "$deep/out.lst" merged.lst -- \
    run "${windows_deep}in.lst" "${windows_deep}out.lst"
# Its full path is 259 characters, the most the old limit allows.
fresh
edge=$(printf 'n%.0s' $(seq $((259 - 2 - ${#PWD} - 1 - 1 - 4))))
mkdir "${edge:0:100}"
edge_out=${edge:0:100}/${edge:100}.lst
expect "an output whose temporary passes the old limit" "END$nl" 0 "$edge_out" merged.lst -- \
    run in.lst "$edge_out"

# The version resource, as an installer or Explorer's Details tab reads it,
# names the version that the library's header sets.
fresh
version=$(sed -n 's/^#define PEEPHOLE_VERSION_STRING "\(.*\)"$/\1/p' "$root/lib/peephole.h")
quad=$version
while [ "$(tr -cd . <<<"$quad" | wc -c)" -lt 3 ]; do quad+=.0; done
printf -v want '%s\r\n' "FILEVERSION=$quad" "PRODUCTVERSION=$quad" \
    "FileDescription=peephole: shorten stack-machine listings" "FileVersion=$version" \
    "InternalName=peephole" "LegalCopyright=$(grep -m1 '^Copyright (c) ' "$root/LICENSE")" \
    "OriginalFilename=peephole.exe" "ProductName=peephole" "ProductVersion=$version"
expect "the version resource names version $version" "$want" 0 -- \
    "$wrapper" "$helper" version "$prog"

# A file the user may not write is refused, as the Linux build refuses it,
# even where its folder would let the user replace it: root's 0644 file in a
# folder anyone may write, as an unprivileged user with a wine prefix of its
# own. And the input's own file beside which no temporary can be made is
# never written in place.
unprivileged=("root's file, as an unprivileged user" "the input's own file with no room for a temporary"
    "another file with no room for a temporary")
if [ "$(id -u)" = 0 ] && command -v setpriv >/dev/null; then
    nobody_home=$(dirname "$helper")/wine-nobody
    mkdir -p "$nobody_home" && chown 65534:65534 "$nobody_home"
    nobody() {
        setpriv --reuid=65534 --regid=65534 --clear-groups \
            env HOME="$nobody_home" WINEPREFIX="$nobody_home/prefix" "$wrapper" "$@"
    }
    as_nobody() { nobody "$prog" "$@"; }
    if nobody cmd /c exit >/dev/null 2>&1 </dev/null; then
        fresh
        mkdir -m 777 open
        cp kept.lst open/root.lst
        chmod 644 open/root.lst
        cp in.lst open/in.lst
        chmod 644 open/in.lst
        expect "${unprivileged[0]}" "ERR_ED" 1 open/root.lst kept.lst -- \
            as_nobody open/in.lst open/root.lst
        fresh
        mkdir -m 755 closed
        cp in.lst closed/same.lst
        chmod 666 closed/same.lst
        expect "${unprivileged[1]}" "ERR_ED" 1 closed/same.lst in.lst -- \
            as_nobody closed/same.lst closed/same.lst
        fresh
        mkdir -m 755 closed
        cp kept.lst closed/out.lst
        chmod 666 closed/out.lst
        expect "${unprivileged[2]}: it is written directly" "END$nl" 0 closed/out.lst merged.lst -- \
            as_nobody in.lst closed/out.lst
    else
        for why in "${unprivileged[@]}"; do skip "$why: wine does not start as an unprivileged user here"; done
    fi
else
    for why in "${unprivileged[@]}"; do skip "$why: needs root and setpriv"; done
fi

# A listing larger than its first block, written directly, waits in a spool
# in the user's temporary folder until the input is read whole; the spool is
# removed on its close, and nothing is left there. These runs get a temporary
# folder of their own (TMP and TEMP, through the helper), as the prefix's is
# every program's: the end-to-end script that ctest runs beside this one
# spools there too.
spool_dir=$work/temp
mkdir "$spool_dir"
in_temp() { "$wrapper" "$helper" temp "Z:$spool_dir" "$@"; }
spools() { find "$spool_dir" -name 'peephole-*.spool' -print; }
fresh
expect "a spooled listing to NUL" "END$nl" 0 -- in_temp "Z:$prog" "$shared/big.lst" NUL
check "no spool is left after NUL" [ -z "$(spools)" ]
# NUL keeps nothing, so the listing goes to it as the input is read, with no
# spool: a temporary folder too full for one is no failure. The full folder
# is the case's own, named by TMP and TEMP for this run alone: a mount on the
# prefix's Temp would hide, while it lasts, the files of every other program
# of the prefix, such as the unit tests that ctest runs beside this script.
fresh
mkdir full
if try_mount -t tmpfs -o size=64k tmpfs full; then
    expect "a spooled listing's size to NUL with the temporary folder full" "END$nl" 0 -- \
        "$wrapper" "$helper" temp "Z:$PWD/full" "Z:$prog" "$shared/big.lst" NUL
else
    skip "NUL with the temporary folder full: a tmpfs cannot be mounted on it here"
fi
fresh
expect "a spooled listing to a pipe" "END$nl" 0 -- \
    in_temp "Z:$helper" pipe "$pipe" "$shared/big.want" "Z:$prog" "$shared/big.lst" "\\\\.\\pipe\\$pipe"
check "no spool is left after a pipe" [ -z "$(spools)" ]

# Listings as Windows writes them, byte for byte. Windows PowerShell 5.1
# writes "compiler > prog.lst" as UTF-16LE after the mark FF FE, with CR LF;
# its "Out-File -Encoding utf8" writes UTF-8 after the mark EF BB BF. Each is
# rewritten by its characters and written in its own encoding, mark first.
p='p\000u\000s\000h\000 \000\047\000' q='\047\000' crlf='\r\000\n\000'
printf '\377\376'"${p}a\000${q}${crlf}${p}\351\000${q}${crlf}${p}1\000${q}${crlf}"`
    `"s\000u\000b\000t\000r\000a\000c\000t\000${crlf}" >"$inputs/ps.lst"
printf '\377\376'"${p}a\000${q},\000${q}\351\000${q}${crlf}"`
    `"d\000e\000c\000r\000e\000m\000e\000n\000t\000${crlf}" >"$inputs/ps.want"
printf "\357\273\277push 'a'\r\npush '\303\251'\r\npush '1'\r\noldAdd\r\n" >"$inputs/outfile.lst"
printf "\357\273\277push 'a','\303\251'\r\nincrement\r\n" >"$inputs/outfile.want"
fresh
expect "a PowerShell redirection's listing (UTF-16LE)" "END$nl" 0 out.lst ps.want -- \
    run ps.lst out.lst
fresh
expect "an Out-File -Encoding utf8 listing" "END$nl" 0 out.lst outfile.want -- \
    run outfile.lst out.lst
fresh
mkdir folder
expect "a UTF-16LE listing by a backslash path, replacing one" "END$nl" 0 folder/out.lst \
    ps.want -- run ps.lst 'folder\out.lst'
fresh
expect "a UTF-16LE listing to a pipe" "END$nl" 0 -- \
    "$wrapper" "$helper" pipe "$pipe" ps.want "Z:$prog" ps.lst "\\\\.\\pipe\\$pipe"
if command -v iconv >/dev/null; then
    fresh
    { printf '\377\376' && iconv -f utf-8 -t utf-16le "$shared/big.lst"; } >big16.lst
    { printf '\377\376' && iconv -f utf-8 -t utf-16le "$shared/big.want"; } >big16.want
    expect "a spooled UTF-16LE listing to a pipe" "END$nl" 0 -- \
        in_temp "Z:$helper" pipe "$pipe" big16.want "Z:$prog" big16.lst "\\\\.\\pipe\\$pipe"
    check "no spool is left after a UTF-16LE listing" [ -z "$(spools)" ]
else
    skip "a spooled UTF-16LE listing to a pipe: no iconv"
fi

finish
