#!/bin/sh
# Builds the Debian package from a configured and built tree and checks it:
# the control fields, a file list of exactly the binary, the manual page, the
# copyright file and the changelog, documents compressed as Debian wants them,
# a copyright file that holds LICENSE, a packaged binary that runs, and a
# lintian report without errors or warnings.
#   package_check.sh BUILD_DIR
# The package is left in BUILD_DIR/package.
set -u

fail() {
    echo "FAIL: $*"
    exit 1
}

[ $# -eq 1 ] || fail "usage: $0 BUILD_DIR"
build=$(cd "$1" && pwd) || fail "no build directory $1"
source=$(cd "$(dirname "$0")/.." && pwd)
page=$source/doc/zelnor.1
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
printf '%s\n' "$(field Maintainer)" | grep -Eqx '[^<>]+ <[^<>@ ]+@[^<>@ ]+>' ||
    fail "Maintainer is not a name and an address: '$(field Maintainer)'"
[ -n "$(field Description)" ] || fail "no Description"
case "$(field Depends)" in
*libc6*) ;;
*) fail "Depends does not name libc6: '$(field Depends)'" ;;
esac

listing=$(dpkg-deb -c "$deb") || fail "dpkg-deb -c failed"
files=$(printf '%s\n' "$listing" | awk '$1 !~ /^d/ { print $6 }' | sort)
expected=$(printf '%s\n' ./usr/bin/zelnor ./usr/share/doc/zelnor/changelog.gz \
    ./usr/share/doc/zelnor/copyright ./usr/share/man/man1/zelnor.1.gz)
if [ "$files" != "$expected" ]; then
    printf '%s\n' "$listing"
    fail "the package must hold exactly:" $expected
fi
printf '%s\n' "$listing" | awk '$6 == "./usr/bin/zelnor" { exit $1 !~ /^-rwxr-xr-x/ }' ||
    fail "./usr/bin/zelnor is not mode 0755"

root=$(mktemp -d) || fail "cannot make a temporary directory"
trap 'rm -rf "$root"' EXIT
dpkg-deb -x "$deb" "$root" || fail "dpkg-deb -x failed"
# gzip -9n: no file name, no time stamp, the most compression (header bytes 3 to 8).
for doc in man/man1/zelnor.1.gz doc/zelnor/changelog.gz; do
    header=$(od -An -tx1 -j3 -N6 "$root/usr/share/$doc" | tr -d ' \n')
    [ "$header" = 000000000002 ] || fail "$doc is not compressed with gzip -9n (header $header)"
done
gzip -dc "$root/usr/share/man/man1/zelnor.1.gz" | cmp "$page" - ||
    fail "the packaged manual page is not doc/zelnor.1"
first=$(gzip -dc "$root/usr/share/doc/zelnor/changelog.gz" | head -n 1)
case "$first" in
"zelnor ($version) "*) ;;
*) fail "the changelog's first entry is not of version $version: $first" ;;
esac
copyright=$root/usr/share/doc/zelnor/copyright
grep -qx "Copyright: $(sed -n 's/^Copyright (c) //p' "$source/LICENSE")" "$copyright" ||
    fail "the copyright file does not give the copyright of LICENSE"
sed -n '/^Permission is hereby granted/,$p' "$source/LICENSE" >"$out/license"
sed -n '/^License: Expat$/,$p' "$copyright" | tail -n +2 | sed 's/^ //; s/^\.$//' |
    cmp "$out/license" - || fail "the copyright file does not hold the licence of LICENSE"
"$root/usr/bin/zelnor" -h >/dev/null || fail "the packaged zelnor -h failed"
[ "$("$root/usr/bin/zelnor" --version)" = "zelnor $version" ] ||
    fail "the packaged zelnor --version does not print zelnor $version"

command -v lintian >/dev/null || fail "lintian is not installed (package lintian)"
lintian --fail-on error,warning "$deb" || fail "lintian reports errors or warnings"

printf '%s\n' "$listing"
echo "package check passed"
