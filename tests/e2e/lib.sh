# SPDX-License-Identifier: MIT
# What the end-to-end scripts share: the folders the cases run in, the count
# of cases, and the checks that every case makes. Sourced by run.sh,
# posix.sh, windows.sh and machine_stop.sh, not run.
#
# A script calls begin_cases once, puts the small inputs every case may use
# into $inputs and any large generated listing into $shared (built once, then
# made read-only with seal_shared), and writes each case as
#
#     fresh
#     PRECONDITION            # one a line: files made, modes set, mounts
#     expect WHY STDOUT STATUS [FILE WANT]... -- COMMAND...
#     check WHY TEST...       # further properties of the same run, if any
#
# fresh gives the case a folder of its own holding a copy of $inputs and
# nothing else, so that a case can be moved or removed without changing what
# the next one sees. It ends with finish, which prints the counts.
passed=0 failed=0 skipped=0

# die MESSAGE: a mistake in the script itself, not a failed case.
die() {
    echo "$(basename "$0"): $1" >&2
    exit 2
}

# begin_cases: makes the run's folder ($work) with $inputs, $shared and the
# cases' folders in it, and removes all of it when the script ends. A script
# that must undo more at its end (a process it started) defines
# extra_cleanup.
begin_cases() {
    work=$(mktemp -d) || exit 2
    inputs=$work/inputs
    shared=$work/shared
    mkdir "$inputs" "$shared" "$work/run" || exit 2
    # An unprivileged user (see posix.sh and windows.sh) reaches the cases'
    # folders.
    chmod 755 "$work"
    case_count=0 case_dir= started=0
    mounts=()
    trap end_cases EXIT
}

end_cases() {
    cd / || true
    declare -F extra_cleanup >/dev/null && extra_cleanup
    end_case
    chmod -R u+rwX "$work" 2>/dev/null
    rm -rf "$work"
}

# seal_shared: the listings in $shared so far are built; no case may change
# them. (A script may still remove one it no longer needs.)
seal_shared() {
    find "$shared" -type f -exec chmod a-w {} +
}

# try_mount ARGS...: mounts with mount's arguments, the mount point last,
# for the current case, which keeps it until the next case starts; false
# where the machine refuses.
try_mount() {
    mount "$@" 2>/dev/null || return 1
    mounts+=("$(realpath "${!#}")")
}

# Ends the current case: undoes its mounts, innermost first, and removes its
# folder.
end_case() {
    local i
    for ((i = ${#mounts[@]} - 1; i >= 0; i--)); do umount "${mounts[$i]}" 2>/dev/null; done
    mounts=()
    if [ -n "$case_dir" ]; then
        chmod -R u+rwX "$case_dir" 2>/dev/null
        rm -rf "$case_dir"
        case_dir=
    fi
}

# fresh: starts a case in a new folder of its own, which holds a copy of
# $inputs and nothing else, and makes it the current folder.
fresh() {
    end_case
    case_count=$((case_count + 1))
    case_dir=$work/case-$case_count
    mkdir "$case_dir" || exit 2
    cp -R "$inputs"/. "$case_dir" || exit 2
    cd "$case_dir" || exit 2
    started=1
}

# own_checks WHY: the case WHY, which must have started with fresh, makes
# its checks itself (several runs at once, a signal sent part way), ending
# with result and leftovers as expect does.
own_checks() {
    [ "$started" = 1 ] || die "the case \"$1\" does not start with fresh"
    started=0
}

# result WHY PROBLEMS: counts a case, which passes when PROBLEMS is empty.
result() {
    if [ -n "$2" ]; then
        echo "FAIL: $1:$2"
        failed=$((failed + 1))
    else
        passed=$((passed + 1))
    fi
}

# check WHY COMMAND...: a case that passes when COMMAND succeeds.
check() {
    local why=$1
    shift
    if "$@"; then result "$why" ""; else result "$why" " no"; fi
}

# skip WHY: a case the machine does not allow.
skip() {
    echo "skipped: $1"
    skipped=$((skipped + 1))
}

# Prints, as a problem to report, the temporary files (".NAME...") that a run
# left anywhere in the case's folder, and removes them: a run never leaves
# one behind, whatever its outcome.
leftovers() {
    local left
    left=$(find . -name '.?*' -print)
    [ -n "$left" ] || return 0
    printf ' left behind: %s' "$left"
    find . -name '.?*' -delete
}

# expect WHY STDOUT STATUS [FILE WANT]... -- COMMAND...
# Runs COMMAND in the case's folder, with no input, and counts one case,
# which passes when
# - standard output holds exactly the bytes STDOUT,
# - the exit status is STATUS,
# - standard error is empty,
# - each FILE holds exactly the bytes of the file WANT, or does not exist
#   where WANT is "absent" ("any": whatever it holds), and
# - no temporary file (".NAME...") is left in the case's folder.
# The case must have started with fresh. A case that must do something
# between the run and the checks (read a descriptor, wait for a reader)
# calls run_case COMMAND... and then judge WHY STDOUT STATUS [FILE WANT]...,
# which are expect's two halves.
expect() {
    [ $# -ge 3 ] || die "expect needs WHY STDOUT STATUS"
    local judged=("$1" "$2" "$3")
    shift 3
    while [ $# -gt 0 ] && [ "$1" != -- ]; do
        [ $# -ge 2 ] || die "the case \"${judged[0]}\" has a FILE without its WANT"
        judged+=("$1" "$2")
        shift 2
    done
    [ $# -ge 2 ] || die "the case \"${judged[0]}\" lacks the -- before its command"
    shift
    run_case "$@"
    judge "${judged[@]}"
}

# run_case COMMAND...: runs the case's command, keeping its standard output
# and error in $work/run and its exit status in case_status.
run_case() {
    own_checks "$*"
    "$@" >"$work/run/stdout" 2>"$work/run/stderr" </dev/null
    case_status=$?
}

# judge WHY STDOUT STATUS [FILE WANT]...: counts the case run_case ran (or
# that left its output in $work/run and its status in case_status itself).
judge() {
    local why=$1 want_stdout=$2 want_status=$3 problem=
    shift 3
    printf '%s' "$want_stdout" >"$work/run/want_stdout"
    cmp -s "$work/run/stdout" "$work/run/want_stdout" ||
        problem+=" stdout=$(od -An -c "$work/run/stdout" | tr -s ' ' | head -c 200)"
    [ "$case_status" = "$want_status" ] || problem+=" status=$case_status"
    [ -s "$work/run/stderr" ] && problem+=" stderr=$(head -c 200 "$work/run/stderr")"
    while [ $# -ge 2 ]; do
        if [ "$2" = any ]; then
            :
        elif [ "$2" = absent ]; then
            [ -e "$1" ] && problem+=" $1 was created"
        elif ! cmp -s "$1" "$2"; then
            problem+=" $1 differs from $2 ($(head -c 60 "$1" 2>&1 | od -An -c | tr -s ' '))"
        fi
        shift 2
    done
    [ $# = 0 ] || die "the case \"$why\" has a FILE without its WANT"
    problem+=$(leftovers)
    result "$why" "$problem"
    rm -f "$work/run/stdout" "$work/run/stderr" "$work/run/want_stdout"
}

# finish: prints the counts and ends the script, failing when a case failed.
finish() {
    echo "$passed passed, $failed failed, $skipped skipped"
    [ "$failed" = 0 ]
    exit
}
