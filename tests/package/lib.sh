# Shared by the package checks: failure reporting and a scratch directory removed on every exit.
set -euo pipefail
# Under pipefail a reader that stops early (head, grep -q) fails its writer with SIGPIPE: the
# checks let their readers read to the end.
# A command that fails outside a check ends the script: say which, so it is never silent.
trap 'echo "FAIL: line $LINENO: $BASH_COMMAND exited with $?" >&2' ERR

failures=0
fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}
# Ends the script with the verdict; call it last.
finish() {
    if [ "$failures" -ne 0 ]; then
        echo "$failures check(s) failed" >&2
        exit 1
    fi
    echo "all checks passed"
}

scratch=$(mktemp -d "${TMPDIR:-/tmp}/quarlo-package-test.XXXXXX")
trap 'rm -rf "$scratch"' EXIT

# The options a program lists for -h (names without the dash), one a line, sorted.
# Usage: option_names PROGRAM [ARGS...]
option_names() {
    "$@" -h 2>&1 >/dev/null | sed -n 's/^  -\([A-Za-z0-9_-]*\).*/\1/p' | sort
}
