#!/bin/sh
# Builds the Debian package and checks its control fields and contents, and
# that the programs it holds run.
# usage: package-test.sh BUILD_DIR VERSION
set -eu
build=$1
version=$2
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

cpack -G DEB --config "$build/CPackConfig.cmake" -B "$out" >/dev/null
deb=$out/hwrng_${version}_amd64.deb
test -f "$deb" || { echo "no $deb; made:"; ls "$out"; exit 1; }

fail() { echo "$*"; exit 1; }
field() { dpkg-deb -f "$deb" "$1"; }
test "$(field Package)" = hwrng || fail "Package: $(field Package)"
test "$(field Version)" = "$version" || fail "Version: $(field Version)"
test "$(field Architecture)" = amd64 || fail "Architecture: $(field Architecture)"
test -n "$(field Maintainer)" || fail "no Maintainer"
test -n "$(field Description)" || fail "no Description"
# Static programs need no shared library, so nothing to depend on.
test -z "$(field Depends)" || fail "Depends: $(field Depends)"
test -z "$(field Pre-Depends)" || fail "Pre-Depends: $(field Pre-Depends)"

files=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { print $NF }' | LC_ALL=C sort)
expected='./usr/bin/hwrng-check
./usr/bin/hwrng-sample
./usr/share/man/man1/hwrng-check.1
./usr/share/man/man1/hwrng-sample.1'
test "$files" = "$expected" || fail "package holds:
$files"

dpkg-deb -x "$deb" "$out/root"
verdict=$("$out/root/usr/bin/hwrng-check")
test "$verdict" = "Your RDRAND() does not have the AMD bug." ||
	fail "packaged hwrng-check said: $verdict"
"$out/root/usr/bin/hwrng-sample" >/dev/null || fail "packaged hwrng-sample failed"
echo "$(basename "$deb"): ok"
