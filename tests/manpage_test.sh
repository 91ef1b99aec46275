#!/bin/sh
# Checks of the manual page.
#   manpage_test.sh render PAGE           groff renders PAGE without a warning
#   manpage_test.sh options PAGE ZELNOR   every line of the usage text that
#                                         ZELNOR -h prints is an entry of PAGE
set -u

fail() {
    echo "FAIL: $*"
    exit 1
}

# Exit status 77 tells ctest the test was skipped.
skip() {
    echo "SKIP: $*"
    exit 77
}

render() {
    page=$1
    out=$(groff -man -ww -z "$page" 2>&1)
    status=$?
    [ "$status" -eq 0 ] || fail "groff exited with status $status: $out"
    [ -z "$out" ] || fail "groff warns about $page: $out"
}

# The usage text as one line per option: "-x text", continuation lines joined.
usageEntries() {
    awk '
        /^   -/ { if (entry != "") print entry; entry = $0; next }
        /^      / && entry != "" { entry = entry " " $0; next }
        { if (entry != "") print entry; entry = "" }
        END { if (entry != "") print entry }
    ' | tr -s ' ' | sed 's/^ //'
}

options() {
    page=$1
    zelnor=$2
    usage=$("$zelnor" -h)
    status=$?
    [ "$status" -eq 0 ] || fail "$zelnor -h exited with status $status"
    entries=$(printf '%s\n' "$usage" | usageEntries)
    [ -n "$entries" ] || fail "no option found in the usage text: $usage"
    # One paragraph per output line, so that no entry is broken or hyphenated.
    text=$(groff -man -Tascii -P-cbou -rLL=30000n -rHY=0 "$page" 2>&1 | tr -s ' \n' '  ')
    missing=0
    while IFS= read -r entry; do
        case "$text" in
        *" $entry "*) ;;
        *) echo "not in $page: $entry"; missing=1 ;;
        esac
    done <<END
$entries
END
    [ "$missing" -eq 0 ] || fail "the manual page does not give every option as the usage text does"
}

command -v groff >/dev/null || skip "groff is not installed (package groff-base)"

case "${1:-}" in
render) [ $# -eq 2 ] || fail "usage: $0 render PAGE"; render "$2" ;;
options) [ $# -eq 3 ] || fail "usage: $0 options PAGE ZELNOR"; options "$2" "$3" ;;
*) fail "usage: $0 render PAGE | options PAGE ZELNOR" ;;
esac
