#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# End-to-end checks of what only the POSIX build does: a full disk, a read
# error and memory that runs out, devices and named pipes, modes and the
# umask, paths that name one of the program's own descriptors, pipes whose
# reader leaves, signals, renames the system refuses, extended attributes and
# ACLs, and the input's own file when no temporary can be made beside it. For
# each case, in a folder of its own: the exit status, standard output and the
# bytes of the files it touches; nothing on standard error, and no temporary
# file (".NAME...") left behind (see lib.sh).
#
# usage: posix.sh PROGRAM
# Run as root, the cases that need another user run the program as nobody
# (65534) under setpriv; cases that need a mount make and remove it. A case
# the machine does not allow prints "skipped".
set -u
[ $# = 1 ] || { echo "usage: posix.sh PROGRAM" >&2; exit 2; }
prog=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
. "$(dirname "$0")/lib.sh"
umask 022
begin_cases
nl=$'\n'

run() { "$prog" "$@"; }
as_nobody() { setpriv --reuid=65534 --regid=65534 --clear-groups "$@"; }
# with_memory KIB COMMAND...: COMMAND with its address space limited.
with_memory() { (ulimit -v "$1" && shift && exec "$@"); }
with_umask() { (umask "$1" && shift && "$@"); }
# piped_into FILE COMMAND...: COMMAND's standard output is a pipe, read into
# FILE; its status is COMMAND's.
piped_into() {
    local file=$1
    shift
    "$@" | cat >"$file"
    return "${PIPESTATUS[0]}"
}
# fed FILE COMMAND...: COMMAND's standard input is a pipe from FILE; its
# status is COMMAND's.
fed() {
    local file=$1
    shift
    cat "$file" | "$@"
}
# appending FILE COMMAND...: COMMAND's standard output appends to FILE.
appending() {
    local file=$1
    shift
    "$@" >>"$file"
}
# errors_appending FILE COMMAND...: COMMAND's standard error appends to FILE.
errors_appending() {
    local file=$1
    shift
    "$@" 2>>"$file"
}
# and_wait COMMAND...: COMMAND, then the case's processes in the background
# (the reader of a named pipe); the status is COMMAND's.
and_wait() {
    "$@"
    local status=$?
    wait
    return "$status"
}
# The modes that a run leaves on a file.
mode_of() { stat -c %a "$1"; }
acls() { getfacl -cp "$1" 2>/dev/null; }
# A case that needs root to run as nobody.
root=false
[ "$(id -u)" = 0 ] && root=true

# Sanitized builds reserve far more address space than a memory limit allows,
# and their runtime must come before any preloaded library.
sanitized=false
grep -q -e __asan_init -e __tsan_init "$prog" && sanitized=true
# Faults the machine cannot make on demand, from the preloaded shim: with
# FAULT_CALL=NAME FAULT_AT=N the Nth call of NAME fails (see fault_shim.c).
# faulty [NAME=VALUE]... COMMAND...: COMMAND under the shim.
can_fault=false
[ -n "${FAULT_SHIM:-}" ] && [ -e "$FAULT_SHIM" ] && ! $sanitized && can_fault=true
faulty() { env LD_PRELOAD="$FAULT_SHIM" "$@"; }
one_cpu=$(taskset -pc $$ 2>/dev/null | sed 's/.*: //; s/[,-].*//')

# The inputs every case finds in its folder.
printf "push 'a'\npush 'b'\n" >"$inputs/in.lst"
printf "push 'a','b'\r\n" >"$inputs/merged.lst"
printf 'kept\n' >"$inputs/kept.lst"
# A listing far larger than a pipe holds.
awk 'BEGIN { for (i = 0; i < 100000; i++) printf "load '"'"'%d'"'"'\n", i }' >"$shared/big.lst"
seal_shared
merged_end="push 'a','b'"$'\r\n'"END$nl"

# Outputs and inputs that are no regular file to replace: a full disk, a
# read error, the null device and a named pipe.
fresh
expect "a full disk" "ERR_ED" 1 -- run in.lst /dev/full
fresh
cp kept.lst out.lst
expect "a read error" "ERR_ST$nl" 1 out.lst kept.lst -- run /proc/self/mem out.lst
fresh
expect "the null device" "END$nl" 0 -- run in.lst /dev/null
check "the null device stays a device" [ -c /dev/null ]
fresh
expect "the null device as input makes no output" "ERR_SIZE$nl" 1 out.lst absent -- \
    run /dev/null out.lst
fresh
mkfifo fifo
cat fifo >fifo.got &
expect "a named pipe" "END$nl" 0 fifo.got merged.lst -- and_wait run in.lst fifo
check "the pipe stays a pipe" [ -p fifo ]

# Reading stops at the first 0x1A: an input that never ends, or a pipe held
# open after the 0x1A, ends the run as soon as the 0x1A is read. The timeout
# only keeps a hang from stopping the suite.
fresh
mkfifo fifo
{ printf "push 'a'\npush 'b'\n\032push 'c'\n"; exec sleep 600; } >fifo &
writer=$!
expect "a pipe held open after a 0x1A" "END$nl" 0 out.lst merged.lst -- timeout 60 "$prog" fifo out.lst
kill "$writer" 2>/dev/null
wait "$writer" 2>/dev/null
fresh
run_case timeout 60 "$prog" /dev/urandom out.lst
# One run in 256 starts with the 0x1A, and has no text.
if [ "$(cat "$work/run/stdout")" = ERR_SIZE ]; then
    judge "an endless device as input, 0x1A first" "ERR_SIZE$nl" 1 out.lst absent
else
    check "an endless device's listing is made" [ -f out.lst ]
    judge "an endless device as input" "END$nl" 0
fi

# Memory that runs out is reported, not a crash.
if ! $sanitized; then
    fresh
    head -c 64000000 /dev/zero >huge.lst
    expect "memory that runs out makes no output" "ERR_SIZE$nl" 1 out.lst absent -- \
        with_memory 40000 "$prog" huge.lst out.lst
    # Memory within its bound, on all processors: 40 MiB plus twice the
    # longest line, as a limit on address space, which counts more than the
    # memory used (the stacks and heaps threads reserve), so looser than the
    # resident memory the README gives. Lines of 16 MB, several of them, each after a few short
    # lines; then a listing of 60 MB of short lines under 100000 KiB.
    line=16000000
    for i in 1 2 3 4; do
        printf "push 'b'\npush '1'\nsubtract\n"
        if [ $((i % 2)) = 1 ]; then
            printf "push '"
            head -c $((line - 8)) /dev/zero | tr '\0' a
            printf "'\n"
        else
            printf 'load '
            head -c $((line - 6)) /dev/zero | tr '\0' x
            printf '\n'
        fi
    done >"$shared/long.lst"
    for i in $(seq 46); do cat "$shared/big.lst"; done >"$shared/sixty.lst"
    for in in long.lst sixty.lst; do "$prog" "$shared/$in" "$shared/$in.want" >/dev/null 2>&1 </dev/null; done
    seal_shared
    for listing in long.lst:$((40 * 1024 + 2 * line / 1024)) sixty.lst:100000; do
        in=${listing%:*} limit=${listing#*:}
        fresh
        expect "$in within $limit KiB of address space" "END$nl" 0 out.lst "$shared/$in.want" -- \
            with_memory "$limit" "$prog" "$shared/$in" out.lst
    done
    rm -f "$shared"/long.lst* "$shared"/sixty.lst*
else
    skip "memory runs out: a sanitized build"
    skip "memory within its bound: a sanitized build"
fi

# Memory or threads that cannot be had make the run go on with fewer, down to
# one thread with one block: every allocation of a block or more from the
# Nth on is refused, or every thread from the Nth on. A run on all
# processors ends with ERR_SIZE only where one on a single processor does
# too (it cannot have its first block or the output's buffer); every other
# one writes the listing. The shim cannot come before a sanitizer's
# runtime, so sanitized builds skip these cases.
if ! $sanitized; then
    awk 'BEGIN { for (i = 0; i < 500000; i++) {
        if (i % 7 == 0) print "push '"'"'1'"'"'"; else if (i % 7 == 1) print "subtract";
        else printf "push '"'"'%d'"'"'\n", i } }' >"$shared/six.lst"
    "$prog" "$shared/six.lst" "$shared/six.want" >/dev/null 2>&1 </dev/null
    seal_shared
    # refused CALL N COMMAND...: COMMAND with CALL refused from its Nth call on.
    refused() {
        FAULT_CALL=$1 FAULT_SIZE=65536 FAULT_AT=$2 FAULT_COUNT=0 LD_PRELOAD=$FAULT_SHIM \
            "${@:3}" "$shared/six.lst" out.lst
    }
    for call in malloc pthread_create; do
        ended=
        for n in $(seq 24); do
            fresh
            run_case refused "$call" "$n" "$prog"
            if [ "$(cat "$work/run/stdout")" = ERR_SIZE ] && [ -n "$one_cpu" ]; then
                judge "$call refused from call $n on makes no output" "ERR_SIZE$nl" 1 out.lst absent
                fresh
                expect "$call refused from call $n on: ERR_SIZE as on one processor" "ERR_SIZE$nl" 1 \
                    -- refused "$call" "$n" taskset -c "$one_cpu" "$prog"
            else
                ended=yes
                judge "$call refused from call $n on" "END$nl" 0 out.lst "$shared/six.want"
            fi
        done
        check "$call refused: some runs end" [ -n "$ended" ]
    done
    rm -f "$shared"/six.*
    # A line of 3 MB in a listing streamed on threads, whose memory is
    # refused once: the run goes on alone on this thread, with the ring's
    # memory given back, gets the memory then, and writes what a run that
    # had it at once writes; refused for good, the run ends with ERR_SIZE.
    {
        seq 300000 | sed "s/.*/push '&'/"
        printf "push '"
        head -c 3000000 /dev/zero | tr '\0' x
        printf "'\n"
        seq 100000 | sed "s/.*/push '&'\nsubtract/"
    } >"$shared/long.lst"
    "$prog" "$shared/long.lst" "$shared/long.want" >/dev/null 2>&1 </dev/null
    seal_shared
    for count in 1 0; do
        fresh
        run_case env FAULT_CALL=malloc FAULT_SIZE=2000000 FAULT_COUNT=$count LD_PRELOAD="$FAULT_SHIM" \
            timeout 60 "$prog" "$shared/long.lst" out.lst
        if [ $count = 1 ]; then
            judge "a long line's memory refused once on threads" "END$nl" 0 out.lst "$shared/long.want"
        else
            judge "a long line's memory refused on threads" "ERR_SIZE$nl" 1 out.lst absent
        fi
    done
    rm -f "$shared"/long.*
else
    skip "memory or threads refused: a sanitized build"
fi

# A link to a file still to be made makes that file, and stays a link. (Wine
# does not see such a link: it writes through it.)
fresh
mkdir sub
ln -s sub/new.lst dangling.lst
expect "through a link to a missing file" "END$nl" 0 sub/new.lst merged.lst -- run in.lst dangling.lst
check "the link to a once missing file stays" [ -L dangling.lst ]

# Modes: a replaced listing keeps the old file's, a new one gets 0666 less the
# umask. The set-user-ID bit only as root: a write by anyone else clears it.
modes=(640 755 600)
$root && modes+=(4750 2755)
for mode in "${modes[@]}"; do
    fresh
    cp kept.lst out.lst
    chmod "$mode" out.lst
    expect "replacing a file of mode $mode" "END$nl" 0 out.lst merged.lst -- run in.lst out.lst
    check "the listing keeps mode $mode" [ "$(mode_of out.lst)" = "$mode" ]
done
fresh
mkdir sub
cp kept.lst sub/target.lst
chmod 604 sub/target.lst
ln -s sub/target.lst link.lst
expect "replacing through a link" "END$nl" 0 sub/target.lst merged.lst -- run in.lst link.lst
check "the link's target keeps its mode" [ "$(mode_of sub/target.lst)" = 604 ]
for mask in 022 027 077; do
    fresh
    expect "a new listing under umask $mask" "END$nl" 0 out.lst merged.lst -- \
        with_umask "$mask" run in.lst out.lst
    check "a new listing gets 0666 less umask $mask" \
        [ "$(mode_of out.lst)" = "$(printf '%o' $((0666 & ~0$mask)))" ]
done

# Outputs that name one of the program's own descriptors are written through
# it, where it stands: "header" stays, then the listing, then the code word.
for out in /dev/stdout /dev/fd/1 /proc/self/fd/1 stdout-link; do
    fresh
    ln -s /dev/stdout stdout-link
    printf 'header\n' >log
    { printf 'header\n'; cat merged.lst; printf 'END\n'; } >want
    expect "$out appended to" "" 0 log want -- appending log run in.lst "$out"
done
fresh
printf 'header\n' >log
{ printf 'header\n'; cat merged.lst; printf 'END\n'; } >want
expect "/proc/PID/fd/1 of its own process" "" 0 log want -- \
    appending log bash -c 'exec "$0" in.lst /proc/$$/fd/1' "$prog"
fresh
printf 'header\n' >log
cat <(printf 'header\n') merged.lst >want
expect "/dev/stderr appended to" "END$nl" 0 log want -- errors_appending log run in.lst /dev/stderr

# A file opened for reading and writing is written from its offset, not cut.
fresh
printf 'a longer listing than the new one\n' >open.lst
cat merged.lst <(tail -c +$(($(wc -c <merged.lst) + 1)) open.lst) >want
expect "a descriptor open at the start of a longer file" "END$nl" 0 open.lst want -- \
    run in.lst /dev/fd/3 3<>open.lst

# A deleted file behind the descriptor gets the listing; no file is made by
# the name the link shows ("NAME (deleted)").
fresh
exec 3>deleted.lst 4<deleted.lst
rm deleted.lst
run_case run in.lst /dev/fd/3
cat <&4 >got
exec 3>&- 4<&-
judge "a descriptor on a deleted file" "END$nl" 0 got merged.lst
check "nothing is made for a deleted file" [ -z "$(find . -name 'deleted.lst*')" ]

# A descriptor on the input's own file: writes that would overwrite the
# input are refused before any is written; appending is not.
fresh
cp in.lst same.lst
expect "a descriptor at the start of the input" "ERR_ED" 1 same.lst in.lst -- \
    run same.lst /dev/fd/3 3<>same.lst
fresh
cp in.lst same.lst
cat in.lst merged.lst >want
expect "a descriptor appending to the input" "END$nl" 0 same.lst want -- \
    run same.lst /dev/fd/3 3>>same.lst

# A pipe whose reader leaves early is a failed write, not the end of the
# process by SIGPIPE.
fresh
mkfifo fifo
head -c 1 fifo >/dev/null &
expect "a named pipe whose reader leaves" "ERR_ED" 1 -- and_wait run "$shared/big.lst" fifo
# standard_output_leaving COMMAND...: COMMAND writes to a pipe whose reader
# leaves after one byte.
standard_output_leaving() {
    "$@" | head -c 1 >/dev/null
    return "${PIPESTATUS[0]}"
}
fresh
expect "standard output as a pipe whose reader leaves" "" 1 -- \
    standard_output_leaving run "$shared/big.lst" /dev/stdout

# A file size limit ends the process with SIGXFSZ part way through the
# listing: the temporary goes, the old listing stays. The shell's report of
# the signal is left out; the program's standard error is kept.
file_capped() { { ( (ulimit -f 1 && exec "$@" 2>&3)); } 3>&2 2>/dev/null; }
fresh
cp kept.lst out.lst
expect "SIGXFSZ while writing" "" $((128 + 25)) out.lst kept.lst -- \
    file_capped "$prog" "$shared/big.lst" out.lst

# SIGINT, SIGTERM and SIGHUP while the listing is being written: the
# temporary goes, the old listing stays, and the status is the signal's. The
# signal is sent once the temporary exists; a run that ends before it
# arrives proves nothing and is skipped. Job control, so that the program
# starts with SIGINT at its default, as from a terminal.
awk 'BEGIN { for (i = 0; i < 2000000; i++) printf "load '"'"'%d'"'"'\n", i }' >"$shared/huge.lst"
seal_shared
for sig in INT TERM HUP; do
    fresh
    cp kept.lst out.lst
    own_checks "SIG$sig while writing"
    case_status=$(
        set -m
        "$prog" "$shared/huge.lst" out.lst >"$work/run/stdout" 2>"$work/run/stderr" </dev/null &
        pid=$!
        tries=0
        until compgen -G '.out.lst.??????' >/dev/null || [ $tries = 100000 ]; do
            tries=$((tries + 1))
        done
        kill -"$sig" "$pid"
        wait "$pid"
        echo $?
    )
    if [ "$case_status" = 0 ]; then
        skip "SIG$sig while writing: the run ended first"
        continue
    fi
    judge "SIG$sig while writing" "" $((128 + $(kill -l "$sig"))) out.lst kept.lst
done
rm -f "$shared/huge.lst"

# The input's own file is never written in place: when no temporary can be
# made beside it, the run fails before a byte is written.
if $root; then
    fresh
    mkdir locked
    cp in.lst locked/same.lst
    chown 65534 locked/same.lst
    expect "the input in a folder its user may not write" "ERR_ED" 1 locked/same.lst in.lst -- \
        as_nobody "$prog" locked/same.lst locked/same.lst
    fresh
    mkdir locked
    cp kept.lst locked/out.lst
    chown 65534 locked/out.lst
    expect "another file in a folder its user may not write is written directly" "END$nl" 0 \
        locked/out.lst merged.lst -- as_nobody "$prog" in.lst locked/out.lst
else
    skip "the input in a folder its user may not write: needs root, to run as nobody"
    skip "another file in a folder its user may not write: needs root, to run as nobody"
fi

fresh
mkdir full
if try_mount -t tmpfs -o size=1m,nr_inodes=2 tmpfs full; then
    cp in.lst full/same.lst
    expect "the input on a file system with no inode left" "ERR_ED" 1 full/same.lst in.lst -- \
        run full/same.lst full/same.lst
else
    skip "no inode left: a tmpfs cannot be mounted here"
fi

# A rename the system refuses, over a file its user may write: the listing
# is copied into it, which keeps the file itself. The input's own file is
# never copied into, as it would be cut first.
fresh
printf 'a longer old listing than the new one\n' >bound.lst
touch mountpoint.lst
if try_mount --bind bound.lst mountpoint.lst; then
    inode=$(stat -c %i bound.lst)
    expect "a bind-mounted output" "END$nl" 0 bound.lst merged.lst -- run in.lst mountpoint.lst
    check "the bind-mounted file is the same file" [ "$(stat -c %i bound.lst)" = "$inode" ]
else
    skip "a bind-mounted output: the mount is refused here"
fi
fresh
cp in.lst bound.lst
touch mountpoint.lst
if try_mount --bind bound.lst mountpoint.lst; then
    expect "a bind-mounted input as output" "ERR_ED" 1 bound.lst in.lst -- \
        run mountpoint.lst mountpoint.lst
else
    skip "a bind-mounted input as output: the mount is refused here"
fi

if $root; then
    fresh
    mkdir -m 1777 sticky
    printf 'a longer old listing than the new one\n' >sticky/out.lst
    chmod 666 sticky/out.lst
    expect "another user's writable file in a sticky folder" "END$nl" 0 sticky/out.lst merged.lst -- \
        as_nobody "$prog" in.lst sticky/out.lst
    check "the sticky folder's file keeps its owner and mode" \
        [ "$(stat -c %u:%a sticky/out.lst)" = 0:666 ]
    fresh
    mkdir -m 1777 sticky
    cp kept.lst sticky/out.lst
    chmod 644 sticky/out.lst
    expect "another user's read-only file in a sticky folder" "ERR_ED" 1 sticky/out.lst kept.lst -- \
        as_nobody "$prog" in.lst sticky/out.lst
else
    skip "another user's writable file in a sticky folder: needs root, to run as nobody"
    skip "another user's read-only file in a sticky folder: needs root, to run as nobody"
fi

# A replaced listing keeps its extended attributes and ACLs; a new one gets
# what a plain create gives it in its folder.
fresh
cp kept.lst out.lst
if setfattr -n user.origin -v kept out.lst 2>/dev/null; then
    expect "replacing a file with an extended attribute" "END$nl" 0 out.lst merged.lst -- \
        run in.lst out.lst
    check "the extended attribute stays" \
        [ "$(getfattr --only-values -n user.origin out.lst 2>/dev/null)" = kept ]
else
    skip "extended attributes: the file system refuses them"
fi
fresh
cp kept.lst out.lst
if setfacl -m u:65534:rw,g:65534:r out.lst 2>/dev/null; then
    acls out.lst >want
    run_case run in.lst out.lst
    acls out.lst >got
    judge "replacing a file with an access ACL" "END$nl" 0 out.lst merged.lst got want
    if $root; then
        check "the named user may still write it" as_nobody sh -c 'test -w out.lst'
    fi
else
    skip "an access ACL: the file system refuses ACLs"
fi
fresh
mkdir folder
if setfacl -d -m u:65534:rw folder 2>/dev/null; then
    touch folder/touched
    acls folder/touched >want
    run_case run in.lst folder/new.lst
    acls folder/new.lst >got
    judge "a new listing in a folder with a default ACL" "END$nl" 0 folder/new.lst merged.lst \
        got want
else
    skip "a new listing in a folder with a default ACL: the file system refuses ACLs"
fi
# A listing made before the default ACL keeps its own rules.
fresh
mkdir folder
cp kept.lst folder/old.lst
if setfacl -d -m u:65534:rw folder 2>/dev/null; then
    acls folder/old.lst >want
    run_case run in.lst folder/old.lst
    acls folder/old.lst >got
    judge "replacing a file without ACL in a folder with a default ACL" "END$nl" 0 \
        folder/old.lst merged.lst got want
else
    skip "a file without ACL in a folder with a default ACL: the file system refuses ACLs"
fi

if $can_fault; then
    # Whatever fails while the program finds out what OUTPUT is, or whether
    # it is the input (a refused allocation, an lstat error other than a
    # missing file), the input is never written in place: each run either
    # refuses with the file as it was, same inode, or replaces it with the
    # new listing through a temporary, so that another link to the old file
    # keeps the old bytes. Every call is failed in turn, until a run makes no
    # fault: one case, of as many runs.
    for call in lstat malloc; do
        fresh
        own_checks "the input as output, $call failing at each call"
        problems= n=1
        while :; do
            cp in.lst s.lst
            ln -f s.lst old-link.lst
            inode=$(stat -c %i s.lst)
            rm -f fault.log
            faulty FAULT_CALL="$call" FAULT_AT="$n" FAULT_LOG=fault.log "$prog" s.lst s.lst \
                >"$work/run/stdout" 2>"$work/run/stderr" </dev/null
            status=$?
            cmp -s old-link.lst in.lst || problems+=" $n: the old file was written in place"
            if [ "$status" = 0 ]; then
                cmp -s s.lst merged.lst || problems+=" $n: END without the new listing"
                [ "$(stat -c %i s.lst)" != "$inode" ] || problems+=" $n: END on the same file"
            else
                cmp -s s.lst in.lst || problems+=" $n: the input changed"
                [ "$(stat -c %i s.lst)" = "$inode" ] || problems+=" $n: the input was replaced"
            fi
            [ -s "$work/run/stderr" ] && problems+=" $n: stderr=$(head -c 100 "$work/run/stderr")"
            problems+=$(leftovers)
            [ -s fault.log ] || break
            n=$((n + 1))
        done
        result "the input as output, $call failing at each of its $((n - 1)) calls" "$problems"
    done
    # An output whose look fails is refused, though it is not the input:
    # ERR_ED, and the file as it was.
    fresh
    cp kept.lst out.lst
    expect "an output whose look fails" "ERR_ED" 1 out.lst kept.lst -- \
        faulty FAULT_CALL=lstat FAULT_LOG=fault.log "$prog" in.lst out.lst
    check "the look's failure was made" [ -s fault.log ]

    # A flush that fails is ERR_ED: the old listing stays byte for byte and
    # the temporary goes; a new listing is not made. The flush of the
    # temporary's data comes first (fdatasync), then the folder's after the
    # rename (fsync), by which time the new listing is in place.
    for call in fdatasync rename; do
        fresh
        cp kept.lst out.lst
        expect "$call failing over an old listing" "ERR_ED" 1 out.lst kept.lst -- \
            faulty FAULT_CALL=$call "$prog" in.lst out.lst
        fresh
        expect "$call failing makes no new listing" "ERR_ED" 1 out.lst absent -- \
            faulty FAULT_CALL=$call "$prog" in.lst out.lst
    done
    fresh
    cp kept.lst out.lst
    expect "the folder's flush failing after the rename" "ERR_ED" 1 out.lst merged.lst -- \
        faulty FAULT_CALL=fsync "$prog" in.lst out.lst

    # The early write-back (Linux's sync_file_range, every 8 MiB written)
    # only helps the flush: a system without it is no failure, one that
    # reports a write-back error is.
    awk 'BEGIN { for (i = 0; i < 1200000; i++) printf "load '"'"'%d'"'"'\n", i }' >"$shared/large.lst"
    "$prog" "$shared/large.lst" "$shared/large.want" >/dev/null 2>&1 </dev/null
    seal_shared
    fresh
    cp kept.lst out.lst
    expect "no write-back on this system (ENOSYS)" "END$nl" 0 out.lst "$shared/large.want" -- \
        faulty FAULT_CALL=sync_file_range FAULT_COUNT=0 FAULT_ERRNO=38 FAULT_LOG=fault.log \
        "$prog" "$shared/large.lst" out.lst
    check "the write-back was asked for" [ -s fault.log ]
    fresh
    cp kept.lst out.lst
    expect "a write-back that fails (EIO)" "ERR_ED" 1 out.lst kept.lst -- \
        faulty FAULT_CALL=sync_file_range "$prog" "$shared/large.lst" out.lst

    # A large listing on several processors is read by its threads, each
    # its piece at its offset, after a look around each cut; a UTF-16 one as
    # its units, on three workers or more. A piece that cannot be read is
    # ERR_ST, the old listing kept; when the looks around the cuts fail, the
    # listing is read front to back and comes out whole.
    # offset_faults WHAT INPUT WANT: those two cases for INPUT.
    offset_faults() {
        fresh
        cp kept.lst out.lst
        expect "reads $1 at offsets failing after the first" "ERR_ST$nl" 1 out.lst kept.lst -- \
            faulty FAULT_CALL=pread FAULT_AT=2 FAULT_COUNT=0 FAULT_LOG=fault.log \
            "$prog" "$2" out.lst
        check "the reads $1 at offsets were made" [ -s fault.log ]
        fresh
        expect "every read $1 at an offset failing" "END$nl" 0 out.lst "$3" -- \
            faulty FAULT_CALL=pread FAULT_COUNT=0 FAULT_LOG=fault.log "$prog" "$2" out.lst
        check "a read $1 at an offset was tried" [ -s fault.log ]
    }
    if [ "$(nproc)" -gt 1 ]; then
        offset_faults "of bytes" "$shared/large.lst" "$shared/large.want"
    else
        skip "reads at offsets failing: one processor reads front to back"
    fi
    if [ "$(nproc)" -gt 2 ] && command -v iconv >/dev/null; then
        for f in lst want; do
            { printf '\377\376' && iconv -f utf-8 -t utf-16le "$shared/large.$f"; } >"$shared/wide.$f"
        done
        seal_shared
        offset_faults "of units" "$shared/wide.lst" "$shared/wide.want"
        rm -f "$shared"/wide.*
    else
        skip "reads of units at offsets failing: fewer than three processors, or no iconv"
    fi
    rm -f "$shared"/large.*

    # A regular file written directly, through one of the program's own
    # descriptors, is flushed too, and a failed flush is ERR_ED; a device or
    # a pipe is not flushed at all.
    fresh
    : >direct.lst
    expect "a descriptor on a regular file whose flush fails" "ERR_ED" 1 -- \
        faulty FAULT_CALL=fdatasync "$prog" in.lst /dev/fd/3 3>direct.lst
    fresh
    expect "the null device is not flushed" "END$nl" 0 -- \
        faulty FAULT_CALL=fdatasync FAULT_COUNT=0 FAULT_LOG=fault.log "$prog" in.lst /dev/null
    check "no flush was asked of a device" [ ! -e fault.log ]
    fresh
    expect "a pipe is not flushed" "" 0 got <(printf '%s' "$merged_end") -- piped_into got \
        faulty FAULT_CALL=fdatasync FAULT_COUNT=0 FAULT_LOG=fault.log "$prog" in.lst /dev/stdout
    check "no flush was asked of a pipe" [ ! -e fault.log ]

    # A refused rename whose target changed since the look: the copy into
    # it checks what it opened, and writes neither the input nor a file the
    # look did not see. The shim refuses the rename (EBUSY, as over a mount
    # point) and makes the change at that moment.
    while IFS='|' read -r why old change want; do
        fresh
        [ "$old" = none ] || cp "$old" out.lst
        expect "a refused rename, then $why" "ERR_ED" 1 in.lst "$inputs/in.lst" out.lst "$want" -- \
            faulty FAULT_CALL=rename FAULT_ERRNO=16 FAULT_EXEC="$change" "$prog" in.lst out.lst
    done <<'CASES'
the old listing turned into a link to the input|kept.lst|rm out.lst; ln -s in.lst out.lst|in.lst
a link to the input where the new listing was to go|none|ln -s in.lst out.lst|in.lst
another file in the old listing's place|kept.lst|cp kept.lst other.lst; rm out.lst; ln other.lst out.lst|kept.lst
CASES

    # A rename the system refuses: the listing copied into the bind-mounted
    # file is flushed there (the second flush: the temporary's is the first).
    fresh
    printf 'a longer old listing than the new one\n' >bound.lst
    touch mountpoint.lst
    if try_mount --bind bound.lst mountpoint.lst; then
        expect "the copy into a bind-mounted file whose flush fails" "ERR_ED" 1 -- \
            faulty FAULT_CALL=fdatasync FAULT_AT=2 "$prog" in.lst mountpoint.lst
    else
        skip "a flush that fails after a copy: the bind mount is refused here"
    fi
else
    skip "faults from the preloaded shim: no shim, or a sanitized build"
fi

# Another process's descriptor (/proc/PID/fd/N) is opened through the
# system's link, on the file behind it, never by the name the link shows:
# a deleted file gets the listing and no "NAME (deleted)" is made. A regular
# file is written as a redirection would write it: cut, then written.
fresh
mkdir d
printf 'a longer listing than the new one\n' >d/x.lst
exec 5<>d/x.lst
rm d/x.lst
run_case run in.lst /proc/$BASHPID/fd/5
cat </proc/$BASHPID/fd/5 >got
exec 5>&-
judge "another process's descriptor on a deleted file" "END$nl" 0 got merged.lst
check "nothing is made for another process's deleted file" [ -z "$(ls -A d)" ]
# Its pipe is written as a pipe.
fresh
exec 6> >(cat >got)
reader=$!
run_case run in.lst /proc/$BASHPID/fd/6
exec 6>&-
wait $reader
judge "another process's descriptor on a pipe" "END$nl" 0 got merged.lst
# The input's own file through it is refused, whatever the descriptor's
# offset: the file is opened anew, at its start.
fresh
cp in.lst same.lst
expect "another process's descriptor on the input" "ERR_ED" 1 same.lst in.lst -- \
    run same.lst /proc/$BASHPID/fd/7 7>>same.lst

# An output written directly gets nothing before the input is read to its
# end, and a listing larger than its first block waits in a spool in TMPDIR
# meanwhile, not in memory: a file with no name, or one removed at once, so
# that nothing is left there however the run ends. spooled.lst is larger than
# its first block, and than a listing read whole at once; its listing to a
# regular file is what each case wants.
for i in $(seq 8); do cat "$shared/big.lst"; done >"$shared/spooled.lst"
"$prog" "$shared/spooled.lst" "$shared/spooled.want" >/dev/null 2>&1 </dev/null
cat "$shared/spooled.want" <(printf 'END\n') >"$shared/spooled-end.want"
seal_shared
spooled=$shared/spooled.lst
spool_empty() { check "$1: nothing left in TMPDIR" [ -z "$(ls -A spool)" ]; }
# The null device keeps nothing, so nothing there can be lost to a read
# error: the listing goes to it as the input is read, with no spool, by any
# path that leads to it, even with TMPDIR full or not writable.
fresh
mkdir spool
expect "a spooled listing's size to the null device" "END$nl" 0 -- \
    env TMPDIR="$PWD/spool" "$prog" "$spooled" /dev/null
spool_empty "the null device"
for null in /dev/null null.lst; do
    fresh
    mkdir tmpfull
    ln -s /dev/null null.lst
    if try_mount -t tmpfs -o size=64k tmpfs tmpfull; then
        expect "$null with TMPDIR full" "END$nl" 0 -- \
            env TMPDIR="$PWD/tmpfull" "$prog" "$spooled" "$null"
        check "$null with TMPDIR full: it stays empty" [ -z "$(ls -A tmpfull)" ]
    else
        skip "$null with TMPDIR full: a tmpfs cannot be mounted here"
    fi
done
if $root; then
    fresh
    mkdir -m 755 spool
    expect "the null device with a TMPDIR the user may not write" "END$nl" 0 -- \
        env TMPDIR="$PWD/spool" setpriv --reuid=65534 --regid=65534 --clear-groups \
        "$prog" "$spooled" /dev/null
    spool_empty "the null device with an unwritable TMPDIR"
fi
fresh
mkdir spool
expect "a spooled listing to a pipe" "" 0 got "$shared/spooled-end.want" -- \
    piped_into got env TMPDIR="$PWD/spool" "$prog" "$spooled" /dev/stdout
spool_empty "a pipe"
fresh
mkdir spool
cp kept.lst direct.lst
cat kept.lst "$shared/spooled.want" >want
expect "a spooled listing through a descriptor" "END$nl" 0 direct.lst want -- \
    env TMPDIR="$PWD/spool" "$prog" "$spooled" /dev/fd/3 3>>direct.lst
spool_empty "a descriptor"
# No TMPDIR to write in (missing, or not the user's): the listing waits in
# memory, as a small one always does.
fresh
expect "no TMPDIR: the listing held in memory" "" 0 got "$shared/spooled-end.want" -- \
    piped_into got env TMPDIR="$PWD/missing" "$prog" "$spooled" /dev/stdout
if $root; then
    fresh
    mkdir -m 755 spool
    expect "a TMPDIR the user may not write" "" 0 got "$shared/spooled-end.want" -- \
        piped_into got env TMPDIR="$PWD/spool" setpriv --reuid=65534 --regid=65534 --clear-groups \
        "$prog" "$spooled" /dev/stdout
    spool_empty "an unwritable TMPDIR"
else
    skip "a TMPDIR the user may not write: needs root, to run as nobody"
fi
# A TMPDIR too full for the listing: ERR_ED, nothing written to the output.
fresh
mkdir tmpfull
if try_mount -t tmpfs -o size=64k tmpfs tmpfull; then
    cp kept.lst direct.lst
    expect "a full TMPDIR" "ERR_ED" 1 direct.lst kept.lst -- \
        env TMPDIR="$PWD/tmpfull" "$prog" "$spooled" /dev/fd/3 3>>direct.lst
    check "a full TMPDIR: nothing left in it" [ -z "$(ls -A tmpfull)" ]
else
    skip "a full TMPDIR: a tmpfs cannot be mounted here"
fi
# Listings held in memory whatever TMPDIR holds, as a TMPDIR too full for
# them shows: one larger than its first block but smaller than a listing
# worth threads, and one from a pipe that its first block holds whole.
while IFS='|' read -r why listing input; do
    fresh
    mkdir tmpfull
    if try_mount -t tmpfs -o size=64k tmpfs tmpfull; then
        head -n 20000 "$shared/big.lst" >part.lst
        "$prog" "$listing" rewritten.lst >/dev/null </dev/null
        cp kept.lst direct.lst
        cat kept.lst rewritten.lst >want
        feed=/dev/null
        [ "$input" = /dev/stdin ] && feed=$listing
        expect "$why, with TMPDIR full" "END$nl" 0 direct.lst want -- \
            fed "$feed" env TMPDIR="$PWD/tmpfull" "$prog" "$input" /dev/fd/3 3>>direct.lst
    else
        skip "$why, with TMPDIR full: a tmpfs cannot be mounted here"
    fi
done <<EOF
a listing smaller than one worth threads|$shared/big.lst|$shared/big.lst
a listing from a pipe that its first block holds whole|part.lst|/dev/stdin
EOF
# The run killed while the listing is in the spool leaves nothing: the
# input is a named pipe held open, so the run waits for its end.
fresh
mkdir spool
mkfifo slow.fifo
own_checks "SIGKILL mid-run"
exec 8<>slow.fifo
cat "$spooled" >&8 &
feeder=$!
TMPDIR=$PWD/spool "$prog" slow.fifo /dev/fd/3 3>direct.lst >"$work/run/stdout" \
    2>"$work/run/stderr" </dev/null &
victim=$!
seen=false
for _ in $(seq 100); do
    if ls -l /proc/$victim/fd 2>/dev/null | grep -q "$PWD/spool"; then seen=true; break; fi
    sleep 0.05
done
kill -KILL $victim
wait $victim 2>/dev/null
# The feeder may still be writing to a pipe nobody reads.
kill $feeder 2>/dev/null
wait $feeder 2>/dev/null
exec 8>&-
check "SIGKILL mid-run: the spool was open" $seen
# Killed, it can have no status of its own to compare: only what it wrote.
case_status=killed
judge "SIGKILL mid-run" "" killed
spool_empty "SIGKILL mid-run"
if $can_fault; then
    # A read error late in the input, and every read after it failing,
    # front to back or at offsets: ERR_ST before a byte reaches the output,
    # and the spool gone.
    fresh
    mkdir spool
    cp kept.lst direct.lst
    expect "a late read error with the listing spooled" "ERR_ST$nl" 1 direct.lst kept.lst -- \
        faulty TMPDIR="$PWD/spool" FAULT_CALL=read,pread FAULT_AT=8 FAULT_COUNT=0 \
        FAULT_LOG=fault.log "$prog" \
        "$spooled" /dev/fd/3 3>>direct.lst
    check "the late read error was made" [ -s fault.log ]
    spool_empty "a late read error"
    # One read error after the first block, and every read after it going
    # well (the spool's own among them): ERR_ST all the same, and nothing
    # reaches the output, whether its listing waited in the spool or in
    # memory (no TMPDIR to spool in), or the output was refused (a
    # descriptor at the start of the input itself, which is still read to
    # its end).
    while IFS='|' read -r why input tmpdir target; do
        fresh
        mkdir spool
        cp kept.lst direct.lst
        cp "$shared/big.lst" same.lst
        cp "$target" want
        expect "one read error after the first block, $why" "ERR_ST$nl" 1 "$target" want -- \
            faulty TMPDIR="$PWD/$tmpdir" FAULT_CALL=read FAULT_AT=3 FAULT_LOG=fault.log \
            "$prog" "$input" /dev/fd/3 3<>"$target"
        check "one read error after the first block, $why: it was made" [ -s fault.log ]
    done <<EOF
the listing spooled|$spooled|spool|direct.lst
the listing held in memory|$spooled|missing|direct.lst
the output refused|same.lst|spool|same.lst
EOF
    # A UTF-16 listing whose first block cannot be read, once its mark is:
    # ERR_ST, and the old listing kept.
    if command -v iconv >/dev/null; then
        fresh
        cp kept.lst out.lst
        { printf '\377\376' && iconv -f utf-8 -t utf-16le in.lst; } >wide.lst
        expect "a UTF-16 listing whose first block cannot be read" "ERR_ST$nl" 1 out.lst kept.lst -- \
            faulty FAULT_CALL=read FAULT_AT=2 FAULT_LOG=fault.log "$prog" wide.lst out.lst
        check "the UTF-16 listing's read error was made" [ -s fault.log ]
    else
        skip "a UTF-16 listing whose first block cannot be read: no iconv"
    fi
    # To the null device the listing went as it was read; the read error
    # is ERR_ST all the same.
    fresh
    expect "a late read error to the null device" "ERR_ST$nl" 1 -- \
        faulty FAULT_CALL=read,pread FAULT_AT=8 FAULT_COUNT=0 FAULT_LOG=fault.log "$prog" \
        "$spooled" /dev/null
    check "the late read error to the null device was made" [ -s fault.log ]
    # A TMPDIR whose file system has no unnamed files: a named spool,
    # removed at once.
    fresh
    mkdir spool
    expect "a named spool" "" 0 got "$shared/spooled-end.want" -- piped_into got \
        faulty TMPDIR="$PWD/spool" FAULT_CALL=open_tmpfile FAULT_LOG=fault.log "$prog" \
        "$spooled" /dev/stdout
    check "the unnamed spool was refused" [ -s fault.log ]
    spool_empty "a named spool"
fi
# Memory that does not grow with the listing: one larger than the memory
# the run may take goes to a pipe and to the null device all the same. On
# one processor: a limit of address space also counts the stacks and the
# heaps that threads reserve, whether they touch them or not.
if ! $sanitized && [ -n "$one_cpu" ]; then
    yes "$(printf "push 'a'\nload 'b'\npush '1'\nsubtract")" | head -c 60000000 >"$shared/vast.lst"
    "$prog" "$shared/vast.lst" "$shared/vast.want" >/dev/null 2>&1 </dev/null
    cat "$shared/vast.want" <(printf 'END\n') >"$shared/vast-end.want"
    seal_shared
    fresh
    mkdir spool
    expect "a listing larger than the memory limit to a pipe" "" 0 got "$shared/vast-end.want" -- \
        piped_into got with_memory 40000 env TMPDIR="$PWD/spool" taskset -c "$one_cpu" "$prog" \
        "$shared/vast.lst" /dev/stdout
    spool_empty "a listing larger than the memory limit to a pipe"
    fresh
    mkdir spool
    expect "a listing larger than the memory limit to the null device" "END$nl" 0 -- \
        with_memory 40000 env TMPDIR="$PWD/spool" taskset -c "$one_cpu" "$prog" \
        "$shared/vast.lst" /dev/null
    spool_empty "a listing larger than the memory limit to the null device"
    rm -f "$shared"/vast*
else
    skip "a listing larger than the memory limit: a sanitized build, or no taskset"
fi

# The demo's summary counts each rewrite once: a push run merged next to a
# unit step folded is two rewrites in one place.
fresh
printf "push 'a'\npush 'b'\npush '1'\nsubtract\nload 'x'\n" >demo.lst
bash "$(dirname "$0")/../../examples/demo.sh" "$prog" demo.lst demo.out >demo.txt 2>&1
check "the demo counts the rewrites" [ "$(tail -n 1 demo.txt)" = \
    "What changed: 2 rewrites (1 push run merged, 1 unit step folded); 5 lines became 3." ]

finish
