#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# A machine stop right after "END": on a loop-mounted file system made for
# the case, the program replaces an existing listing and makes a new one,
# then the file system is stopped as a power cut stops it (the shutdown
# ioctl with its log flushed and its data not: `xfs_io -x -c 'shutdown -f'`),
# unmounted and mounted again. Both listings must then be whole: a listing
# that was not flushed before it took its name comes back empty. ext4 as it
# is mounted by default, ext4 mounted noauto_da_alloc (which no longer
# flushes a file renamed over another on its own) and xfs.
#
# usage: machine_stop.sh PROGRAM
# Needs root, a loop device, xfs_io (Debian's xfsprogs) and the file systems'
# mkfs; a case the machine refuses prints "skipped". Everything it makes is
# removed, whatever happens.
set -u
[ $# = 1 ] || { echo "usage: machine_stop.sh PROGRAM" >&2; exit 2; }
prog=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
# The counts, result, skip and finish; not the cases' folders, which are
# file systems of their own here.
. "$(dirname "$0")/lib.sh"

configs=("ext4" "ext4 noauto_da_alloc" "xfs")
if [ "$(id -u)" != 0 ]; then
    for c in "${configs[@]}"; do skip "a machine stop on $c: needs root, to mount"; done
    finish
fi
if ! command -v xfs_io >/dev/null; then
    for c in "${configs[@]}"; do skip "a machine stop on $c: no xfs_io (xfsprogs)"; done
    finish
fi

# On a disk, not in memory: the image's own file system is not the one stopped.
work=$(mktemp -d /var/tmp/machine-stop.XXXXXX)
mnt=$work/mnt
mounted=false
cleanup() {
    if $mounted; then umount "$mnt" 2>/dev/null; fi
    rm -rf "$work"
}
trap cleanup EXIT
mkdir "$mnt"

# A listing of about 2 MiB, the old one it replaces, and what the program
# writes for it.
awk 'BEGIN { for (i = 0; i < 150000; i++) printf "push '"'"'%d'"'"'\nstore\n", i }' \
    >"$work/in.lst"
awk 'BEGIN { for (i = 0; i < 50000; i++) printf "load '"'"'old %d'"'"'\r\n", i }' \
    >"$work/old.lst"
"$prog" "$work/in.lst" "$work/want.lst" >/dev/null 2>&1 </dev/null

for config in "${configs[@]}"; do
    read -r fs option <<<"$config"
    rm -f "$work/image"
    # xfs takes no less than 300 MiB; the image is sparse.
    truncate -s 320M "$work/image"
    case $fs in
    ext4) mkfs.ext4 -q -F "$work/image" >/dev/null 2>&1 ;;
    xfs) mkfs.xfs -q -f "$work/image" >/dev/null 2>&1 ;;
    esac || { skip "a machine stop on $config: mkfs.$fs failed"; continue; }
    options=loop${option:+,$option}
    if ! mount -o "$options" "$work/image" "$mnt" 2>/dev/null; then
        skip "a machine stop on $config: the loop mount is refused here"
        continue
    fi
    mounted=true
    # The old listing is on the disk before the run, as a listing of an
    # earlier day would be.
    cp "$work/old.lst" "$mnt/old.lst"
    sync -f "$mnt/old.lst"
    (cd "$mnt" && "$prog" "$work/in.lst" old.lst && "$prog" "$work/in.lst" new.lst) \
        >"$work/stdout" 2>"$work/stderr" </dev/null
    status=$?
    if ! xfs_io -x -c 'shutdown -f' "$mnt" 2>/dev/null; then
        umount "$mnt"
        mounted=false
        skip "a machine stop on $config: the shutdown ioctl is refused here"
        continue
    fi
    umount "$mnt" && mounted=false
    if ! mount -o "$options" "$work/image" "$mnt" 2>/dev/null; then
        result "a machine stop on $config" " the file system does not mount again"
        continue
    fi
    mounted=true
    problem=
    [ "$status" = 0 ] || problem+=" status=$status"
    [ "$(cat "$work/stdout")" = "$(printf 'END\nEND')" ] || problem+=" stdout=$(cat "$work/stdout")"
    [ -s "$work/stderr" ] && problem+=" stderr=$(head -c 200 "$work/stderr")"
    for f in old.lst new.lst; do
        cmp -s "$mnt/$f" "$work/want.lst" ||
            problem+=" $f is not the whole new listing ($(stat -c %s "$mnt/$f" 2>&1) bytes)"
    done
    problem+=$(cd "$mnt" && leftovers)
    result "a machine stop on $config" "$problem"
    umount "$mnt" && mounted=false
done
finish
