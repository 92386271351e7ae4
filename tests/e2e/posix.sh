#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# End-to-end checks of what only the POSIX build does: a full disk, a read
# error and memory that runs out, devices and named pipes, modes and the
# umask, paths that name one of the program's own descriptors, pipes whose
# reader leaves, signals, renames the system refuses, extended attributes and
# ACLs, and the input's own file when no temporary can be made beside it. For each case,
# the exit status, standard output and the bytes of the files it touches;
# nothing on standard error, and no temporary file (".NAME...") left behind.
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
work=$(mktemp -d)
mounts=()
cleanup() {
    for m in "${mounts[@]}"; do umount "$m" 2>/dev/null; done
    rm -rf "$work"
}
trap cleanup EXIT
# nobody reaches the files of the unprivileged cases.
chmod 755 "$work"
cd "$work" || exit 2
skipped=0

# same WHY STATUS WANT-STATUS [FILE WANT-FILE]...: the case passes when the
# status is the one wanted, each FILE holds exactly the bytes of WANT-FILE,
# stderr.bin is empty and no temporary file is left anywhere in the folder.
same() {
    local why=$1 status=$2 want_status=$3 problem=
    shift 3
    [ "$status" = "$want_status" ] || problem+=" status=$status"
    while [ $# -ge 2 ]; do
        cmp -s "$1" "$2" || problem+=" $1 differs from $2 ($(head -c 60 "$1" | od -An -c | tr -s ' '))"
        shift 2
    done
    [ -s stderr.bin ] && problem+=" stderr=$(head -c 200 stderr.bin)"
    problem+=$(leftovers)
    result "$why" "$problem"
}

skip() {
    echo "skipped: $1"
    skipped=$((skipped + 1))
}

as_nobody() { setpriv --reuid=65534 --regid=65534 --clear-groups "$@"; }

# Mounts with mount's arguments, the mount point last; false where refused.
try_mount() {
    mount "$@" 2>/dev/null || return 1
    mounts+=("${!#}")
}

printf "push 'a'\npush 'b'\n" >in.lst
printf "push 'a','b'\r\n" >merged.lst
printf 'END\n' >end.txt
printf 'ERR_ED' >err_ed.txt
printf 'ERR_ST\n' >err_st.txt
printf 'ERR_SIZE\n' >err_size.txt
printf 'kept\n' >kept.lst
: >nothing
# A listing far larger than a pipe holds.
awk 'BEGIN { for (i = 0; i < 100000; i++) printf "load '"'"'%d'"'"'\n", i }' >big.lst

# Outputs and inputs that are no regular file to replace: a full disk, a
# read error, the null device and a named pipe.
"$prog" in.lst /dev/full >stdout.bin 2>stderr.bin </dev/null
same "a full disk" $? 1 stdout.bin err_ed.txt
cp kept.lst out.lst
"$prog" /proc/self/mem out.lst >stdout.bin 2>stderr.bin </dev/null
same "a read error" $? 1 stdout.bin err_st.txt out.lst kept.lst
"$prog" in.lst /dev/null >stdout.bin 2>stderr.bin </dev/null
same "the null device" $? 0 stdout.bin end.txt
check "the null device stays a device" [ -c /dev/null ]
rm -f out.lst
"$prog" /dev/null out.lst >stdout.bin 2>stderr.bin </dev/null
same "the null device as input" $? 1 stdout.bin err_size.txt
check "the null device as input makes no output" [ ! -e out.lst ]
mkfifo fifo
cat fifo >fifo.got &
"$prog" in.lst fifo >stdout.bin 2>stderr.bin </dev/null
status=$?
wait
same "a named pipe" "$status" 0 stdout.bin end.txt fifo.got merged.lst
check "the pipe stays a pipe" [ -p fifo ]
rm -f fifo fifo.got

# Reading stops at the first 0x1A: an input that never ends, or a pipe held
# open after the 0x1A, ends the run as soon as the 0x1A is read. The timeout
# only keeps a hang from stopping the suite.
rm -f fifo out.lst
mkfifo fifo
{ printf "push 'a'\npush 'b'\n\032push 'c'\n"; exec sleep 600; } >fifo &
writer=$!
timeout 60 "$prog" fifo out.lst >stdout.bin 2>stderr.bin </dev/null
status=$?
kill "$writer" 2>/dev/null
wait "$writer" 2>/dev/null
same "a pipe held open after a 0x1A" "$status" 0 stdout.bin end.txt out.lst merged.lst
rm -f fifo out.lst
timeout 60 "$prog" /dev/urandom out.lst >stdout.bin 2>stderr.bin </dev/null
status=$?
# One run in 256 starts with the 0x1A, and has no text.
if cmp -s stdout.bin err_size.txt; then
    same "an endless device as input, 0x1A first" "$status" 1
else
    same "an endless device as input" "$status" 0 stdout.bin end.txt
    check "an endless device's listing is made" [ -f out.lst ]
fi
rm -f out.lst

# Sanitized builds reserve far more address space than a memory limit allows,
# and their runtime must come before any preloaded library.
sanitized=false
grep -q -e __asan_init -e __tsan_init "$prog" && sanitized=true

# Memory that runs out is reported, not a crash.
if ! $sanitized; then
    head -c 64000000 /dev/zero >huge.lst
    rm -f out.lst
    (ulimit -v 40000 && exec "$prog" huge.lst out.lst) >stdout.bin 2>stderr.bin </dev/null
    same "memory runs out" $? 1 stdout.bin err_size.txt
    check "memory that runs out makes no output" [ ! -e out.lst ]
    rm -f huge.lst
    # Memory within its bound, on all processors: about 40 MiB plus twice the
    # longest line, here as a limit on address space, which counts more than
    # the memory used. Lines of 16 MB, several of them, each after a few short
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
    done >long.lst
    for i in $(seq 46); do cat big.lst; done >sixty.lst
    for listing in long.lst:$((40 * 1024 + 2 * line / 1024)) sixty.lst:100000; do
        in=${listing%:*} limit=${listing#*:}
        "$prog" "$in" want.lst >/dev/null 2>&1 </dev/null
        rm -f out.lst
        (ulimit -v "$limit" && exec "$prog" "$in" out.lst) >stdout.bin 2>stderr.bin </dev/null
        same "$in within $limit KiB of address space" $? 0 stdout.bin end.txt out.lst want.lst
    done
    rm -f long.lst sixty.lst want.lst out.lst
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
if ! grep -q -e __asan_init -e __tsan_init "$prog"; then
    awk 'BEGIN { for (i = 0; i < 500000; i++) {
        if (i % 7 == 0) print "push '"'"'1'"'"'"; else if (i % 7 == 1) print "subtract";
        else printf "push '"'"'%d'"'"'\n", i } }' >six.lst
    "$prog" six.lst want.lst >/dev/null 2>&1 </dev/null
    one_cpu=$(taskset -pc $$ 2>/dev/null | sed 's/.*: //; s/[,-].*//')
    faulty() {
        FAULT_CALL=$1 FAULT_SIZE=65536 FAULT_AT=$2 FAULT_COUNT=0 LD_PRELOAD=$FAULT_SHIM \
            "${@:3}" six.lst out.lst >stdout.bin 2>stderr.bin </dev/null
    }
    for call in malloc pthread_create; do
        ended=
        for n in $(seq 24); do
            rm -f out.lst
            faulty "$call" "$n" "$prog"
            status=$?
            if cmp -s stdout.bin err_size.txt && [ -n "$one_cpu" ]; then
                check "$call refused from call $n on makes no output" [ ! -e out.lst ]
                faulty "$call" "$n" taskset -c "$one_cpu" "$prog"
                same "$call refused from call $n on: ERR_SIZE as on one processor" $? 1 \
                    stdout.bin err_size.txt
            else
                ended=yes
                same "$call refused from call $n on" "$status" 0 stdout.bin end.txt out.lst want.lst
            fi
        done
        check "$call refused: some runs end" [ -n "$ended" ]
    done
    rm -f six.lst want.lst out.lst
else
    skip "memory or threads refused: a sanitized build"
fi

# A link to a file still to be made makes that file, and stays a link. (Wine
# does not see such a link: it writes through it.)
mkdir -p sub
rm -f sub/new.lst dangling.lst
ln -s sub/new.lst dangling.lst
"$prog" in.lst dangling.lst >stdout.bin 2>stderr.bin </dev/null
same "through a link to a missing file" $? 0 stdout.bin end.txt sub/new.lst merged.lst
check "the link to a once missing file stays" [ -L dangling.lst ]
rm -rf sub dangling.lst

# Modes: a replaced listing keeps the old file's, a new one gets 0666 less the
# umask. The set-user-ID bit only as root: a write by anyone else clears it.
mode_of() { stat -c %a "$1"; }
modes=(640 755 600)
[ "$(id -u)" = 0 ] && modes+=(4750 2755)
for mode in "${modes[@]}"; do
    cp kept.lst out.lst
    chmod "$mode" out.lst
    "$prog" in.lst out.lst >stdout.bin 2>stderr.bin </dev/null
    same "replacing a file of mode $mode" $? 0 stdout.bin end.txt out.lst merged.lst
    check "the listing keeps mode $mode" [ "$(mode_of out.lst)" = "$mode" ]
done
mkdir -p sub
cp kept.lst sub/target.lst
chmod 604 sub/target.lst
ln -sfn sub/target.lst link.lst
"$prog" in.lst link.lst >stdout.bin 2>stderr.bin </dev/null
same "replacing through a link" $? 0 stdout.bin end.txt sub/target.lst merged.lst
check "the link's target keeps its mode" [ "$(mode_of sub/target.lst)" = 604 ]
rm -rf sub link.lst
for mask in 022 027 077; do
    rm -f out.lst
    (umask "$mask" && exec "$prog" in.lst out.lst) >stdout.bin 2>stderr.bin </dev/null
    same "a new listing under umask $mask" $? 0 stdout.bin end.txt out.lst merged.lst
    check "a new listing gets 0666 less umask $mask" \
        [ "$(mode_of out.lst)" = "$(printf '%o' $((0666 & ~0$mask)))" ]
done
rm -f out.lst

# Outputs that name one of the program's own descriptors are written through
# it, where it stands: "header" stays, then the listing, then the code word.
ln -sfn /dev/stdout stdout-link
for out in /dev/stdout /dev/fd/1 /proc/self/fd/1 stdout-link; do
    printf 'header\n' >log
    "$prog" in.lst "$out" >>log 2>stderr.bin </dev/null
    status=$?
    cat <(printf 'header\n') merged.lst end.txt >want
    same "$out appended to" "$status" 0 log want
done
rm -f stdout-link

printf 'header\n' >log
bash -c 'exec "$0" in.lst /proc/$$/fd/1' "$prog" >>log 2>stderr.bin </dev/null
status=$?
cat <(printf 'header\n') merged.lst end.txt >want
same "/proc/PID/fd/1 of its own process" "$status" 0 log want

printf 'header\n' >log
: >stderr.bin
"$prog" in.lst /dev/stderr >stdout.bin 2>>log </dev/null
status=$?
cat <(printf 'header\n') merged.lst >want
same "/dev/stderr appended to" "$status" 0 log want stdout.bin end.txt

# A file opened for reading and writing is written from its offset, not cut.
printf 'a longer listing than the new one\n' >old.lst
cp old.lst open.lst
"$prog" in.lst /dev/fd/3 3<>open.lst >stdout.bin 2>stderr.bin </dev/null
status=$?
cat merged.lst <(tail -c +$(($(wc -c <merged.lst) + 1)) old.lst) >want
same "a descriptor open at the start of a longer file" "$status" 0 open.lst want stdout.bin end.txt

# A deleted file behind the descriptor gets the listing; no file is made by
# the name the link shows ("NAME (deleted)").
exec 3>deleted.lst 4<deleted.lst
rm deleted.lst
"$prog" in.lst /dev/fd/3 >stdout.bin 2>stderr.bin </dev/null
status=$?
cat <&4 >got
exec 3>&- 4<&-
same "a descriptor on a deleted file" "$status" 0 got merged.lst stdout.bin end.txt
check "nothing is made for a deleted file" [ -z "$(find . -name 'deleted.lst*')" ]

# A descriptor on the input's own file: writes that would overwrite the
# input are refused before any is written; appending is not.
cp in.lst same.lst
"$prog" same.lst /dev/fd/3 3<>same.lst >stdout.bin 2>stderr.bin </dev/null
status=$?
same "a descriptor at the start of the input" "$status" 1 same.lst in.lst stdout.bin err_ed.txt
cp in.lst same.lst
"$prog" same.lst /dev/fd/3 3>>same.lst >stdout.bin 2>stderr.bin </dev/null
status=$?
cat in.lst merged.lst >want
same "a descriptor appending to the input" "$status" 0 same.lst want stdout.bin end.txt

# A pipe whose reader leaves early is a failed write, not the end of the
# process by SIGPIPE.
rm -f fifo
mkfifo fifo
head -c 1 fifo >/dev/null &
"$prog" big.lst fifo >stdout.bin 2>stderr.bin </dev/null
status=$?
wait
same "a named pipe whose reader leaves" "$status" 1 stdout.bin err_ed.txt
rm -f fifo
"$prog" big.lst /dev/stdout 2>stderr.bin </dev/null | head -c 1 >/dev/null
status=${PIPESTATUS[0]}
same "standard output as a pipe whose reader leaves" "$status" 1

# A file size limit ends the process with SIGXFSZ part way through the
# listing: the temporary goes, the old listing stays.
cp kept.lst out.lst
status=$( (ulimit -f 1 && exec "$prog" big.lst out.lst >stdout.bin 2>stderr.bin </dev/null)
    echo $?) 2>/dev/null
same "SIGXFSZ while writing" "$status" $((128 + 25)) out.lst kept.lst stdout.bin nothing

# SIGINT, SIGTERM and SIGHUP while the listing is being written: the
# temporary goes, the old listing stays, and the status is the signal's. The
# signal is sent once the temporary exists; a run that ends before it
# arrives proves nothing and is skipped. Job control, so that the program
# starts with SIGINT at its default, as from a terminal.
awk 'BEGIN { for (i = 0; i < 2000000; i++) printf "load '"'"'%d'"'"'\n", i }' >huge.lst
for sig in INT TERM HUP; do
    cp kept.lst out.lst
    status=$(
        set -m
        "$prog" huge.lst out.lst >stdout.bin 2>stderr.bin </dev/null &
        pid=$!
        tries=0
        until compgen -G '.out.lst.??????' >/dev/null || [ $tries = 100000 ]; do
            tries=$((tries + 1))
        done
        kill -"$sig" "$pid"
        wait "$pid"
        echo $?
    )
    if [ "$status" = 0 ]; then
        skip "SIG$sig while writing: the run ended first"
        continue
    fi
    same "SIG$sig while writing" "$status" $((128 + $(kill -l "$sig"))) out.lst kept.lst \
        stdout.bin nothing
done
rm -f huge.lst

# The input's own file is never written in place: when no temporary can be
# made beside it, the run fails before a byte is written.
if [ "$(id -u)" = 0 ]; then
    mkdir -p locked
    cp in.lst locked/same.lst
    chown 65534 locked/same.lst
    as_nobody "$prog" locked/same.lst locked/same.lst >stdout.bin 2>stderr.bin </dev/null
    status=$?
    same "the input in a folder its user may not write" "$status" 1 locked/same.lst in.lst \
        stdout.bin err_ed.txt
    cp kept.lst locked/out.lst
    chown 65534 locked/out.lst
    as_nobody "$prog" in.lst locked/out.lst >stdout.bin 2>stderr.bin </dev/null
    status=$?
    same "another file in a folder its user may not write is written directly" "$status" 0 \
        locked/out.lst merged.lst stdout.bin end.txt
    rm -rf locked
else
    skip "the input in a folder its user may not write: needs root, to run as nobody"
fi

mkdir -p full
if try_mount -t tmpfs -o size=1m,nr_inodes=2 tmpfs full; then
    cp in.lst full/same.lst
    "$prog" full/same.lst full/same.lst >stdout.bin 2>stderr.bin </dev/null
    status=$?
    same "the input on a file system with no inode left" "$status" 1 full/same.lst in.lst \
        stdout.bin err_ed.txt
    umount full
else
    skip "no inode left: a tmpfs cannot be mounted here"
fi

# A rename the system refuses, over a file its user may write: the listing
# is copied into it, which keeps the file itself.
printf 'a longer old listing than the new one\n' >bound.lst
touch mountpoint.lst
if try_mount --bind bound.lst mountpoint.lst; then
    inode=$(stat -c %i bound.lst)
    "$prog" in.lst mountpoint.lst >stdout.bin 2>stderr.bin </dev/null
    status=$?
    same "a bind-mounted output" "$status" 0 bound.lst merged.lst stdout.bin end.txt
    check "the bind-mounted file is the same file" [ "$(stat -c %i bound.lst)" = "$inode" ]
    # The input's own file is never copied into, as it would be cut first.
    cp in.lst bound.lst
    "$prog" mountpoint.lst mountpoint.lst >stdout.bin 2>stderr.bin </dev/null
    status=$?
    same "a bind-mounted input as output" "$status" 1 bound.lst in.lst stdout.bin err_ed.txt
    umount mountpoint.lst
else
    skip "a bind-mounted output: the mount is refused here"
fi
rm -f bound.lst mountpoint.lst

if [ "$(id -u)" = 0 ]; then
    mkdir -p sticky
    chmod 1777 sticky
    printf 'a longer old listing than the new one\n' >sticky/out.lst
    chmod 666 sticky/out.lst
    as_nobody "$prog" in.lst sticky/out.lst >stdout.bin 2>stderr.bin </dev/null
    status=$?
    same "another user's writable file in a sticky folder" "$status" 0 sticky/out.lst merged.lst \
        stdout.bin end.txt
    check "the sticky folder's file keeps its owner and mode" \
        [ "$(stat -c %u:%a sticky/out.lst)" = 0:666 ]
    cp kept.lst sticky/out.lst
    chmod 644 sticky/out.lst
    as_nobody "$prog" in.lst sticky/out.lst >stdout.bin 2>stderr.bin </dev/null
    status=$?
    same "another user's read-only file in a sticky folder" "$status" 1 sticky/out.lst kept.lst \
        stdout.bin err_ed.txt
    rm -rf sticky
else
    skip "another user's file in a sticky folder: needs root, to run as nobody"
fi

# A replaced listing keeps its extended attributes and ACLs; a new one gets
# what a plain create gives it in its folder.
acls() { getfacl -cp "$1" 2>/dev/null; }
cp kept.lst out.lst
if setfattr -n user.origin -v kept out.lst 2>/dev/null; then
    "$prog" in.lst out.lst >stdout.bin 2>stderr.bin </dev/null
    status=$?
    same "replacing a file with an extended attribute" "$status" 0 out.lst merged.lst
    check "the extended attribute stays" \
        [ "$(getfattr --only-values -n user.origin out.lst 2>/dev/null)" = kept ]
else
    skip "extended attributes: the file system refuses them"
fi
cp kept.lst out.lst
if setfacl -m u:65534:rw,g:65534:r out.lst 2>/dev/null; then
    acls out.lst >want
    "$prog" in.lst out.lst >stdout.bin 2>stderr.bin </dev/null
    status=$?
    acls out.lst >got
    same "replacing a file with an access ACL" "$status" 0 out.lst merged.lst got want
    if [ "$(id -u)" = 0 ]; then
        check "the named user may still write it" as_nobody sh -c 'test -w out.lst'
    fi
    mkdir -p shared
    setfacl -d -m u:65534:rw shared
    touch shared/touched
    acls shared/touched >want
    "$prog" in.lst shared/new.lst >stdout.bin 2>stderr.bin </dev/null
    status=$?
    acls shared/new.lst >got
    same "a new listing in a folder with a default ACL" "$status" 0 shared/new.lst merged.lst \
        got want
    # A listing made before the default ACL keeps its own rules.
    setfacl -k shared
    cp kept.lst shared/old.lst
    setfacl -d -m u:65534:rw shared
    acls shared/old.lst >want
    "$prog" in.lst shared/old.lst >stdout.bin 2>stderr.bin </dev/null
    status=$?
    acls shared/old.lst >got
    same "replacing a file without ACL in a folder with a default ACL" "$status" 0 \
        shared/old.lst merged.lst got want
    rm -rf shared
else
    skip "ACLs: the file system refuses them"
fi

# Faults the machine cannot make on demand, from the preloaded shim: with
# FAULT_CALL=NAME FAULT_AT=N the Nth call of NAME fails (see fault_shim.c).
# faulty RUN...: RUN under the shim; false where it cannot be used.
can_fault=false
[ -n "${FAULT_SHIM:-}" ] && [ -e "$FAULT_SHIM" ] && ! $sanitized && can_fault=true
faulty() { LD_PRELOAD=$FAULT_SHIM "$@"; }

if $can_fault; then
    # Whatever fails while the program finds out what OUTPUT is, or whether
    # it is the input (a refused allocation, an lstat error other than a
    # missing file), the input is never written in place: each run either
    # refuses with the file as it was, same inode, or replaces it with the
    # new listing through a temporary, so that another link to the old file
    # keeps the old bytes. Every call is failed in turn, until a run makes no
    # fault.
    for call in lstat malloc; do
        problems= n=1
        while :; do
            cp in.lst s.lst
            ln -f s.lst old-link.lst
            inode=$(stat -c %i s.lst)
            rm -f fault.log
            FAULT_CALL=$call FAULT_AT=$n FAULT_LOG=fault.log faulty "$prog" s.lst s.lst \
                >stdout.bin 2>stderr.bin </dev/null
            status=$?
            cmp -s old-link.lst in.lst || problems+=" $n: the old file was written in place"
            if [ "$status" = 0 ]; then
                cmp -s s.lst merged.lst || problems+=" $n: END without the new listing"
                [ "$(stat -c %i s.lst)" != "$inode" ] || problems+=" $n: END on the same file"
            else
                cmp -s s.lst in.lst || problems+=" $n: the input changed"
                [ "$(stat -c %i s.lst)" = "$inode" ] || problems+=" $n: the input was replaced"
            fi
            [ -s stderr.bin ] && problems+=" $n: stderr=$(head -c 100 stderr.bin)"
            problems+=$(leftovers)
            [ -s fault.log ] || break
            n=$((n + 1))
        done
        result "the input as output, $call failing at each of its $((n - 1)) calls" "$problems"
    done

    # A flush that fails is ERR_ED: the old listing stays byte for byte and
    # the temporary goes; a new listing is not made. The flush of the
    # temporary's data comes first (fdatasync), then the folder's after the
    # rename (fsync), by which time the new listing is in place.
    for call in fdatasync rename; do
        cp kept.lst out.lst
        FAULT_CALL=$call faulty "$prog" in.lst out.lst >stdout.bin 2>stderr.bin </dev/null
        same "$call failing over an old listing" $? 1 out.lst kept.lst stdout.bin err_ed.txt
        rm -f out.lst
        FAULT_CALL=$call faulty "$prog" in.lst out.lst >stdout.bin 2>stderr.bin </dev/null
        same "$call failing for a new listing" $? 1 stdout.bin err_ed.txt
        check "$call failing makes no new listing" [ ! -e out.lst ]
    done
    cp kept.lst out.lst
    FAULT_CALL=fsync faulty "$prog" in.lst out.lst >stdout.bin 2>stderr.bin </dev/null
    same "the folder's flush failing after the rename" $? 1 out.lst merged.lst stdout.bin \
        err_ed.txt

    # The early write-back (Linux's sync_file_range, every 8 MiB written)
    # only helps the flush: a system without it is no failure, one that
    # reports a write-back error is.
    awk 'BEGIN { for (i = 0; i < 1200000; i++) printf "load '"'"'%d'"'"'\n", i }' >large.lst
    "$prog" large.lst large.want >/dev/null 2>&1 </dev/null
    rm -f fault.log
    cp kept.lst out.lst
    FAULT_CALL=sync_file_range FAULT_COUNT=0 FAULT_ERRNO=38 FAULT_LOG=fault.log \
        faulty "$prog" large.lst out.lst >stdout.bin 2>stderr.bin </dev/null
    same "no write-back on this system (ENOSYS)" $? 0 out.lst large.want stdout.bin end.txt
    check "the write-back was asked for" [ -s fault.log ]
    cp kept.lst out.lst
    FAULT_CALL=sync_file_range faulty "$prog" large.lst out.lst >stdout.bin 2>stderr.bin </dev/null
    same "a write-back that fails (EIO)" $? 1 out.lst kept.lst stdout.bin err_ed.txt
    rm -f large.lst large.want

    # A regular file written directly, through one of the program's own
    # descriptors, is flushed too, and a failed flush is ERR_ED; a device or
    # a pipe is not flushed at all.
    : >direct.lst
    FAULT_CALL=fdatasync faulty "$prog" in.lst /dev/fd/3 3>direct.lst >stdout.bin 2>stderr.bin \
        </dev/null
    same "a descriptor on a regular file whose flush fails" $? 1 stdout.bin err_ed.txt
    rm -f direct.lst fault.log
    FAULT_CALL=fdatasync FAULT_COUNT=0 FAULT_LOG=fault.log faulty "$prog" in.lst /dev/null \
        >stdout.bin 2>stderr.bin </dev/null
    same "the null device is not flushed" $? 0 stdout.bin end.txt
    FAULT_CALL=fdatasync FAULT_COUNT=0 FAULT_LOG=fault.log faulty "$prog" in.lst /dev/stdout \
        2>stderr.bin </dev/null | cat >got
    same "a pipe is not flushed" "${PIPESTATUS[0]}" 0 got <(cat merged.lst end.txt)
    check "no flush was asked of a device or a pipe" [ ! -e fault.log ]

    # A rename the system refuses: the listing copied into the bind-mounted
    # file is flushed there (the second flush: the temporary's is the first).
    printf 'a longer old listing than the new one\n' >bound.lst
    touch mountpoint.lst
    if try_mount --bind bound.lst mountpoint.lst; then
        FAULT_CALL=fdatasync FAULT_AT=2 faulty "$prog" in.lst mountpoint.lst >stdout.bin \
            2>stderr.bin </dev/null
        same "the copy into a bind-mounted file whose flush fails" $? 1 stdout.bin err_ed.txt
        umount mountpoint.lst
    else
        skip "a flush that fails after a copy: the bind mount is refused here"
    fi
    rm -f bound.lst mountpoint.lst
else
    skip "faults from the preloaded shim: no shim, or a sanitized build"
fi

# Another process's descriptor (/proc/PID/fd/N) is opened through the
# system's link, on the file behind it, never by the name the link shows:
# a deleted file gets the listing and no "NAME (deleted)" is made. A regular
# file is written as a redirection would write it: cut, then written.
mkdir -p d
printf 'a longer listing than the new one\n' >d/x.lst
exec 5<>d/x.lst
rm d/x.lst
"$prog" in.lst /proc/$BASHPID/fd/5 >stdout.bin 2>stderr.bin </dev/null
status=$?
cat </proc/$BASHPID/fd/5 >got
exec 5>&-
same "another process's descriptor on a deleted file" "$status" 0 got merged.lst stdout.bin \
    end.txt
check "nothing is made for another process's deleted file" [ -z "$(ls -A d)" ]
rm -rf d
# Its pipe is written as a pipe.
exec 6> >(cat >got)
"$prog" in.lst /proc/$BASHPID/fd/6 >stdout.bin 2>stderr.bin </dev/null
status=$?
exec 6>&-
wait $!
same "another process's descriptor on a pipe" "$status" 0 got merged.lst stdout.bin end.txt
# The input's own file through it is refused, whatever the descriptor's
# offset: the file is opened anew, at its start.
cp in.lst same.lst
exec 7>>same.lst
"$prog" same.lst /proc/$BASHPID/fd/7 >stdout.bin 2>stderr.bin </dev/null
status=$?
exec 7>&-
same "another process's descriptor on the input" "$status" 1 same.lst in.lst stdout.bin \
    err_ed.txt

# An output written directly gets nothing before the input is read to its
# end, and a listing larger than its first block waits in a spool in TMPDIR
# meanwhile, not in memory: a file with no name, or one removed at once, so
# that nothing is left there however the run ends. spooled.lst is larger than
# its first block, and than a listing read whole at once; its listing to a
# regular file is what each case wants.
for i in $(seq 8); do cat big.lst; done >spooled.lst
mkdir -p spool
"$prog" spooled.lst spooled.want >/dev/null 2>&1 </dev/null
cat spooled.want end.txt >spooled-end.want
spool_empty() { check "$1: nothing left in TMPDIR" [ -z "$(ls -A spool)" ]; }
TMPDIR=$work/spool "$prog" spooled.lst /dev/null >stdout.bin 2>stderr.bin </dev/null
same "a spooled listing to the null device" $? 0 stdout.bin end.txt
spool_empty "the null device"
TMPDIR=$work/spool "$prog" spooled.lst /dev/stdout 2>stderr.bin </dev/null | cat >got
same "a spooled listing to a pipe" "${PIPESTATUS[0]}" 0 got spooled-end.want
spool_empty "a pipe"
cp kept.lst direct.lst
TMPDIR=$work/spool "$prog" spooled.lst /dev/fd/3 3>>direct.lst >stdout.bin 2>stderr.bin </dev/null
same "a spooled listing through a descriptor" $? 0 direct.lst <(cat kept.lst spooled.want) \
    stdout.bin end.txt
spool_empty "a descriptor"
# No TMPDIR to write in (missing, or not the user's): the listing waits in
# memory, as a small one always does.
TMPDIR=$work/missing "$prog" spooled.lst /dev/stdout 2>stderr.bin </dev/null | cat >got
same "no TMPDIR: the listing held in memory" "${PIPESTATUS[0]}" 0 got spooled-end.want
chmod 755 spool
TMPDIR=$work/spool as_nobody "$prog" spooled.lst /dev/stdout 2>stderr.bin </dev/null | cat >got
same "a TMPDIR the user may not write" "${PIPESTATUS[0]}" 0 got spooled-end.want
spool_empty "an unwritable TMPDIR"
# A TMPDIR too full for the listing: ERR_ED, nothing written to the output.
mkdir -p tmpfull
if try_mount -t tmpfs -o size=64k tmpfs "$work/tmpfull"; then
    cp kept.lst direct.lst
    TMPDIR=$work/tmpfull "$prog" spooled.lst /dev/fd/3 3>>direct.lst >stdout.bin 2>stderr.bin \
        </dev/null
    same "a full TMPDIR" $? 1 direct.lst kept.lst stdout.bin err_ed.txt
    check "a full TMPDIR: nothing left in it" [ -z "$(ls -A tmpfull)" ]
    umount "$work/tmpfull"
else
    skip "a full TMPDIR: a tmpfs cannot be mounted here"
fi
# The run killed while the listing is in the spool leaves nothing: the
# input is a named pipe held open, so the run waits for its end.
mkfifo slow.fifo
exec 8<>slow.fifo
cat spooled.lst >&8 &
feeder=$!
TMPDIR=$work/spool "$prog" slow.fifo /dev/null >stdout.bin 2>stderr.bin </dev/null &
victim=$!
seen=false
for _ in $(seq 100); do
    if ls -l /proc/$victim/fd 2>/dev/null | grep -q "$work/spool"; then seen=true; break; fi
    sleep 0.05
done
kill -KILL $victim
wait $victim 2>/dev/null
# The feeder may still be writing to a pipe nobody reads.
kill $feeder 2>/dev/null
wait $feeder 2>/dev/null
exec 8>&-
check "SIGKILL mid-run: the spool was open" $seen
same "SIGKILL mid-run" 0 0 stdout.bin nothing
spool_empty "SIGKILL mid-run"
rm -f slow.fifo
if $can_fault; then
    # A read error late in the input: ERR_ST before a byte reaches the
    # output, and the spool gone.
    cp kept.lst direct.lst
    rm -f fault.log
    TMPDIR=$work/spool FAULT_CALL=read FAULT_AT=8 FAULT_LOG=fault.log faulty "$prog" spooled.lst \
        /dev/fd/3 3>>direct.lst >stdout.bin 2>stderr.bin </dev/null
    same "a late read error with the listing spooled" $? 1 direct.lst kept.lst stdout.bin \
        err_st.txt
    check "the late read error was made" [ -s fault.log ]
    spool_empty "a late read error"
    # A TMPDIR whose file system has no unnamed files: a named spool,
    # removed at once.
    rm -f fault.log
    TMPDIR=$work/spool FAULT_CALL=open_tmpfile FAULT_LOG=fault.log faulty "$prog" spooled.lst \
        /dev/stdout 2>stderr.bin </dev/null | cat >got
    same "a named spool" "${PIPESTATUS[0]}" 0 got spooled-end.want
    check "the unnamed spool was refused" [ -s fault.log ]
    spool_empty "a named spool"
fi
# Memory that does not grow with the listing: one larger than the memory
# the run may take goes to a pipe and to the null device all the same. On
# one processor: a limit of address space also counts the stacks and the
# heaps that threads reserve, whether they touch them or not.
one_cpu=$(taskset -pc $$ 2>/dev/null | sed 's/.*: //; s/[,-].*//')
if ! $sanitized && [ -n "$one_cpu" ]; then
    yes "$(printf "push 'a'\nload 'b'\npush '1'\nsubtract")" | head -c 60000000 >vast.lst
    "$prog" vast.lst vast.want >/dev/null 2>&1 </dev/null
    (ulimit -v 40000 && TMPDIR=$work/spool exec taskset -c "$one_cpu" "$prog" vast.lst \
        /dev/stdout) 2>stderr.bin </dev/null | cat >got
    same "a listing larger than the memory limit to a pipe" "${PIPESTATUS[0]}" 0 got \
        <(cat vast.want end.txt)
    (ulimit -v 40000 && TMPDIR=$work/spool exec taskset -c "$one_cpu" "$prog" vast.lst \
        /dev/null) >stdout.bin 2>stderr.bin </dev/null
    same "a listing larger than the memory limit to the null device" $? 0 stdout.bin end.txt
    spool_empty "a listing larger than the memory limit"
    rm -f vast.lst vast.want got
else
    skip "a listing larger than the memory limit: a sanitized build, or no taskset"
fi
rm -rf spool tmpfull big.want big-end.want direct.lst

echo "$passed passed, $failed failed, $skipped skipped"
[ "$failed" = 0 ]
