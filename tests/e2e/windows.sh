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

work=$(mktemp -d)
holder=
cleanup() {
    [ -n "$holder" ] && kill "$holder" 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT
. "$(dirname "$0")/lib.sh"
cd "$work" || exit 2

# expect WHY STDOUT STATUS -- COMMAND...: runs COMMAND and compares its
# standard output and exit status; standard error stays empty, and no
# temporary file (".NAME...") is left behind.
expect() {
    local why=$1 want_stdout=$2 want_status=$3
    if [ $# -lt 5 ] || [ "$4" != -- ]; then
        echo "windows.sh: the case \"$why\" lacks the -- before its command" >&2
        exit 2
    fi
    shift 4
    "$@" >stdout.bin 2>stderr.bin </dev/null
    local status=$? problem=
    printf '%s' "$want_stdout" >want_stdout.bin
    cmp -s stdout.bin want_stdout.bin || problem+=" stdout=$(od -An -c stdout.bin | tr -s ' ' | head -c 200)"
    [ "$status" = "$want_status" ] || problem+=" status=$status"
    [ -s stderr.bin ] && problem+=" stderr=$(head -c 200 stderr.bin)"
    rm -f stdout.bin stderr.bin want_stdout.bin
    problem+=$(leftovers)
    result "$why" "$problem"
}

run() { "$wrapper" "$prog" "$@"; }

# hold FILE r|rw: another Windows program holds FILE open until release.
hold() {
    "$wrapper" "$helper" hold "$1" "$2" 60 >held.txt 2>/dev/null </dev/null &
    holder=$!
    for _ in $(seq 300); do
        grep -q held held.txt 2>/dev/null && return 0
        sleep 0.1
    done
    return 1
}
release() {
    kill "$holder" 2>/dev/null
    wait "$holder" 2>/dev/null
    holder=
    rm -f held.txt
}

# The user's read and write bits and everyone else's: what the Windows side
# of wine can tell apart and keep (see the mode cases).
rw_bits() { printf '%o' $((0$(stat -c %a "$1") & 0606)); }

printf "push 'a'\npush 'b'\n" >in.lst
printf "push 'a','b'\r\n" >merged.lst
printf 'kept\r\n' >kept.lst

# Windows names its null device NUL, in any case and in every folder; no
# file of that name is made, and as an input it holds nothing.
mkdir -p folder
for spelling in NUL nul 'folder\NUL'; do
    expect "$spelling as output" "END$nl" 0 -- run in.lst "$spelling"
    check "no file is made for $spelling" [ ! -e "${spelling//\\//}" ]
done
rm -f out.lst
expect "NUL as input" "ERR_SIZE$nl" 1 -- run NUL out.lst
check "NUL as input makes no output" [ ! -e out.lst ]
# A backslash separates folders as a slash does.
expect "backslashes in paths" "END$nl" 0 -- run in.lst 'folder\out.lst'
check "the listing is in the folder" cmp -s folder/out.lst merged.lst
rm -rf folder

# Pipes, in every spelling Windows accepts: the filter writes into the only
# instance of the helper's pipe, and the helper checks the bytes. A look at
# the path before writing would take that instance.
pipe=peephole-e2e-$$
for spelling in "\\\\.\\pipe\\$pipe" "//./pipe/$pipe" "\\\\?\\pipe\\$pipe" "//?/PIPE/$pipe" \
    "\\/.\\pipe/$pipe"; do
    expect "a pipe spelled $spelling" "END$nl" 0 -- \
        "$wrapper" "$helper" pipe "$pipe" merged.lst "Z:$prog" in.lst "$spelling"
done

# DOS device names are the device in any folder, whatever follows them.
mkdir -p folder
for name in 'folder\nul.txt' 'NUL:' 'nul  ' 'folder/Nul .lst'; do
    expect "the null device as $name" "END$nl" 0 -- run in.lst "$name"
done
check "no file is made for a device name" [ -z "$(ls folder)" ]

# Access rules. Under wine the Windows side sees a file's Unix mode as its
# access rules: the owner may write or not, everyone else may read, write,
# both or neither; group and execute bits are not there to see. A replaced
# listing keeps exactly those rules, so everyone else gets no more than the
# old file gave them.
for mode in 600 640 755 4750 644; do
    cp kept.lst out.lst
    chmod "$mode" out.lst
    expect "replacing a file of mode $mode" "END$nl" 0 -- run in.lst out.lst
    check "the listing of mode $mode is written" cmp -s out.lst merged.lst
    check "the listing of mode $mode keeps its rules ($(stat -c %a out.lst))" \
        [ "$(rw_bits out.lst)" = "$(printf '%o' $((0$mode & 0606)))" ]
done

# Symbolic links: the file a link names is replaced and the link stays. A
# link to a missing file is refused, as wine does not show where it leads:
# the link stays and nothing is made.
mkdir -p sub
cp kept.lst sub/target.lst
ln -sfn sub/target.lst link.lst
expect "through a link" "END$nl" 0 -- run in.lst link.lst
check "the link stays a link" [ -L link.lst ]
check "the link's file takes the listing" cmp -s sub/target.lst merged.lst
rm -f sub/none.lst
ln -sfn sub/none.lst dangling.lst
expect "a link to a missing file" "ERR_ED" 1 -- run in.lst dangling.lst
check "the link to a missing file stays a link" [ -L dangling.lst ]
check "nothing is made through it" [ ! -e sub/none.lst ]
rm -f link.lst dangling.lst

# Another program holds the output open. Sharing reading and writing, it
# keeps the listing from being renamed over it, and the listing is copied
# into it; the input's own file is not written in place. Sharing only
# reading, it keeps the listing out altogether.
cp kept.lst out.lst
if hold out.lst rw; then
    expect "an output held open, shared for writing" "END$nl" 0 -- run in.lst out.lst
    check "the held output takes the listing" cmp -s out.lst merged.lst
    release
else
    result "holding the output open" " the helper did not start"
fi
cp in.lst same.lst
if hold same.lst rw; then
    expect "the input held open as the output" "ERR_ED" 1 -- run same.lst same.lst
    check "the held input is kept" cmp -s same.lst in.lst
    release
else
    result "holding the input open" " the helper did not start"
fi

# Ctrl+C while the listing is being written: wine delivers it as SIGINT. The
# output is held open, sharing only reading, so the run waits with its
# temporary beside the output until it gives up; the event comes meanwhile.
# It removes the temporary and ends the run with STATUS_CONTROL_C_EXIT
# (0xC000013A, whose low byte is the status a Unix parent sees).
awk 'BEGIN { for (i = 0; i < 200000; i++) printf "push '"'"'%d'"'"'\nret\n", i }' >big.lst
cp kept.lst out.lst
if hold out.lst r; then
    # Started as itself, not through a function: its process is the one
    # signalled.
    "$wrapper" "$prog" big.lst out.lst >stdout.bin 2>/dev/null </dev/null &
    pid=$!
    for _ in $(seq 1000); do
        [ -n "$(find . -name '.out.lst.*' -print)" ] && break
        sleep 0.01
    done
    kill -INT "$pid"
    wait "$pid"
    status=$?
    check "Ctrl+C ends the run with STATUS_CONTROL_C_EXIT ($status)" [ "$status" = $((0x3a)) ]
    check "Ctrl+C prints no code word" [ ! -s stdout.bin ]
    check "Ctrl+C leaves the output as it was" cmp -s out.lst kept.lst
    check "Ctrl+C leaves no temporary" [ -z "$(find . -name '.?*' -print)" ]
    release
    rm -f stdout.bin
else
    result "holding the output for Ctrl+C" " the helper did not start"
fi

# Paths of more than 300 characters, far past the old limit of 260, as the
# input and as an output made, replaced, and replaced through its full
# Windows path with backslashes; and an output whose own path is just short
# enough while its temporary's is not. Wine takes long paths in either
# spelling; Windows takes them only as the program passes them on.
deep=$(printf 'folder_%02d/' $(seq 30))
mkdir -p "$deep"
cp in.lst "$deep/in.lst"
# Z:, this folder, a backslash, the folders and in.lst: what the system counts.
long=$((2 + ${#PWD} + 1 + ${#deep} + 6))
check "the long path is long ($long characters)" [ "$long" -gt 300 ]
expect "a long input and a new long output" "END$nl" 0 -- run "$deep/in.lst" "$deep/out.lst"
check "the long output takes the listing" cmp -s "$deep/out.lst" merged.lst
cp kept.lst "$deep/out.lst"
expect "a long output replaced" "END$nl" 0 -- run "$deep/in.lst" "$deep/out.lst"
check "the replaced long output takes the listing" cmp -s "$deep/out.lst" merged.lst
windows_deep="Z:${PWD//\//\\}\\${deep//\//\\}"
cp kept.lst "$deep/out.lst"
expect "a long output by its full Windows path" "END$nl" 0 -- \
    run "${windows_deep}in.lst" "${windows_deep}out.lst"
check "the long output by its full path takes the listing" cmp -s "$deep/out.lst" merged.lst
# Its full path is 259 characters, the most the old limit allows.
edge=$(printf 'n%.0s' $(seq $((259 - 2 - ${#PWD} - 1 - 1 - 4))))
mkdir -p "${edge:0:100}"
edge_out=${edge:0:100}/${edge:100}.lst
expect "an output whose temporary passes the old limit" "END$nl" 0 -- run in.lst "$edge_out"
check "the output beside the long temporary takes the listing" cmp -s "$edge_out" merged.lst
rm -rf folder_01 "${edge:0:100}"

# The version resource, as an installer or Explorer's Details tab reads it,
# names the version that project() sets.
version=$(sed -n 's/^project(peephole VERSION \([^ )]*\).*/\1/p' "$root/CMakeLists.txt")
quad=$version
while [ "$(tr -cd . <<<"$quad" | wc -c)" -lt 3 ]; do quad+=.0; done
"$wrapper" "$helper" version "$prog" >version.txt 2>/dev/null </dev/null
tr -d '\r' <version.txt >version.lf
printf '%s\n' "FILEVERSION=$quad" "PRODUCTVERSION=$quad" \
    "FileDescription=peephole: shorten stack-machine listings" "FileVersion=$version" \
    "InternalName=peephole" "LegalCopyright=$(grep -m1 '^Copyright (c) ' "$root/LICENSE")" \
    "OriginalFilename=peephole.exe" "ProductName=peephole" "ProductVersion=$version" >version.want
check "the version resource names version $version" cmp -s version.lf version.want
rm -f version.txt version.lf version.want

# A file the user may not write is refused, as the Linux build refuses it,
# even where its folder would let the user replace it: root's 0644 file in a
# folder anyone may write, as an unprivileged user with a wine prefix of its
# own. And the input's own file beside which no temporary can be made is
# never written in place.
if [ "$(id -u)" = 0 ] && command -v setpriv >/dev/null; then
    nobody_home=$(dirname "$helper")/wine-nobody
    mkdir -p "$nobody_home" && chown 65534:65534 "$nobody_home"
    chmod 755 "$work"
    nobody() {
        setpriv --reuid=65534 --regid=65534 --clear-groups \
            env HOME="$nobody_home" WINEPREFIX="$nobody_home/prefix" "$wrapper" "$@"
    }
    as_nobody() { nobody "$prog" "$@"; }
    if nobody cmd /c exit >/dev/null 2>&1 </dev/null; then
        mkdir -m 777 open
        cp kept.lst open/root.lst
        chmod 644 open/root.lst
        cp in.lst open/in.lst
        chmod 644 open/in.lst
        expect "root's file, as an unprivileged user" "ERR_ED" 1 -- as_nobody open/in.lst open/root.lst
        check "root's file is kept" cmp -s open/root.lst kept.lst
        mkdir -m 755 closed
        cp in.lst closed/same.lst
        chmod 666 closed/same.lst
        expect "the input's own file with no room for a temporary" "ERR_ED" 1 -- \
            as_nobody closed/same.lst closed/same.lst
        check "the input with no room for a temporary is kept" cmp -s closed/same.lst in.lst
        cp kept.lst closed/out.lst
        chmod 666 closed/out.lst
        expect "another file with no room for a temporary" "END$nl" 0 -- \
            as_nobody open/in.lst closed/out.lst
        check "it is written directly" cmp -s closed/out.lst merged.lst
    else
        echo "skipped: wine does not start as an unprivileged user here"
    fi
else
    echo "skipped: the unprivileged cases need root and setpriv"
fi

# A listing larger than its first block, written directly, waits in a spool
# in the user's temporary folder until the input is read whole; the spool is
# removed on its close, and nothing is left there.
awk 'BEGIN { for (i = 0; i < 200000; i++) printf "push '"'"'%d'"'"'\nret\n", i }' >spool.lst
run spool.lst spool.want >/dev/null 2>&1 </dev/null
expect "a spooled listing to NUL" "END$nl" 0 -- run spool.lst NUL
expect "a spooled listing to a pipe" "END$nl" 0 -- \
    "$wrapper" "$helper" pipe "$pipe" spool.want "Z:$prog" spool.lst "\\\\.\\pipe\\$pipe"
check "no spool is left in the temporary folder" \
    [ -z "$(find "${WINEPREFIX:-$HOME/.wine-peephole}/drive_c/users" -name 'peephole-*.spool' \
        -print 2>/dev/null)" ]
rm -f spool.lst spool.want

echo "$passed passed, $failed failed"
[ "$failed" = 0 ]
