#!/bin/sh
# Builds the Debian package from a configured and built tree and checks it:
# the control fields, a file list of exactly the binary and the manual page,
# and a packaged binary that runs.
#   package_check.sh BUILD_DIR
# The package is left in BUILD_DIR/package.
set -u

fail() {
    echo "FAIL: $*"
    exit 1
}

[ $# -eq 1 ] || fail "usage: $0 BUILD_DIR"
build=$(cd "$1" && pwd) || fail "no build directory $1"
page=$(cd "$(dirname "$0")/.." && pwd)/doc/zelnor.1
out=$build/package

version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
[ -n "$version" ] || fail "no project version in $build/CMakeCache.txt"

rm -rf "$out"
mkdir -p "$out" || fail "cannot make $out"
(cd "$build" && cpack -G DEB -B "$out") || fail "cpack -G DEB failed"

set -- "$out"/*.deb
[ $# -eq 1 ] && [ -f "$1" ] || fail "expected one package in $out, found: $*"
deb=$1
echo "package: $deb"

field() {
    dpkg-deb -f "$deb" "$1" || fail "cannot read field $1 of $deb"
}
[ "$(field Package)" = zelnor ] || fail "Package is '$(field Package)'"
[ "$(field Version)" = "$version" ] || fail "Version is '$(field Version)', the project's is $version"
[ "$(field Section)" = utils ] || fail "Section is '$(field Section)'"
[ -n "$(field Maintainer)" ] || fail "no Maintainer"
[ -n "$(field Description)" ] || fail "no Description"
case "$(field Depends)" in
*libc6*) ;;
*) fail "Depends does not name libc6: '$(field Depends)'" ;;
esac

listing=$(dpkg-deb -c "$deb") || fail "dpkg-deb -c failed"
files=$(printf '%s\n' "$listing" | awk '$1 !~ /^d/ { print $6 }' | sort)
expected=$(printf '%s\n' ./usr/bin/zelnor ./usr/share/man/man1/zelnor.1)
if [ "$files" != "$expected" ]; then
    printf '%s\n' "$listing"
    fail "the package must hold exactly ./usr/bin/zelnor and ./usr/share/man/man1/zelnor.1"
fi
printf '%s\n' "$listing" | awk '$6 == "./usr/bin/zelnor" { exit $1 !~ /^-rwxr-xr-x/ }' ||
    fail "./usr/bin/zelnor is not mode 0755"

root=$(mktemp -d) || fail "cannot make a temporary directory"
trap 'rm -rf "$root"' EXIT
dpkg-deb -x "$deb" "$root" || fail "dpkg-deb -x failed"
cmp "$page" "$root/usr/share/man/man1/zelnor.1" || fail "the packaged manual page is not doc/zelnor.1"
"$root/usr/bin/zelnor" -h >/dev/null || fail "the packaged zelnor -h failed"

printf '%s\n' "$listing"
echo "package check passed"
