#!/bin/sh
# Installs a build into a fresh prefix and runs the installed binary.
#   install_test.sh BUILD_DIR MANPAGE
set -u

fail() {
    echo "FAIL: $*"
    exit 1
}

[ $# -eq 2 ] || fail "usage: $0 BUILD_DIR MANPAGE"
build=$1
page=$2

prefix=$(mktemp -d) || fail "cannot make a temporary directory"
trap 'rm -rf "$prefix"' EXIT
unset DESTDIR

log=$(cmake --install "$build" --prefix "$prefix" 2>&1) || fail "cmake --install failed: $log"

[ -f "$prefix/bin/zelnor" ] && [ -x "$prefix/bin/zelnor" ] || fail "no executable $prefix/bin/zelnor"
gzip -dc "$prefix/share/man/man1/zelnor.1.gz" | cmp "$page" - ||
    fail "share/man/man1/zelnor.1.gz is not the manual page"
[ -f "$prefix/share/doc/zelnor/copyright" ] || fail "no share/doc/zelnor/copyright"

usage=$("$prefix/bin/zelnor" -h)
status=$?
[ "$status" -eq 0 ] || fail "installed zelnor -h exited with status $status"
first=$(printf '%s\n' "$usage" | head -n 1)
case "$first" in
"Usage: Zelnor"*) ;;
*) fail "installed zelnor -h printed first: $first" ;;
esac
