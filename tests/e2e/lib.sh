# SPDX-License-Identifier: MIT
# What the end-to-end scripts share: the count of cases and the checks that
# every case makes. Sourced by run.sh, posix.sh and windows.sh, not run.
passed=0 failed=0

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

# Prints, as a problem to report, the temporary files (".NAME...") that a run
# left anywhere in the folder, and removes them: a run never leaves one
# behind, whatever its outcome.
leftovers() {
    local left
    left=$(find . -name '.?*' -print)
    [ -n "$left" ] || return 0
    printf ' left behind: %s' "$left"
    find . -name '.?*' -delete
}
