#!/bin/sh
# Checks the Debian package's control fields, contents and dates, and that
# the programs it holds run.
# usage: package-test.sh SOURCE_DIR DEB VERSION MAINTAINER
set -eu
source=$1
deb=$2
version=$3
maintainer=$4
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
test -f "$deb" || { echo "no $deb"; exit 1; }

fail() { echo "$*"; exit 1; }
field() { dpkg-deb -f "$deb" "$1"; }
test "$(field Package)" = hwrng || fail "Package: $(field Package)"
test "$(field Version)" = "$version" || fail "Version: $(field Version)"
test "$(field Architecture)" = amd64 || fail "Architecture: $(field Architecture)"
test "$(field Maintainer)" = "$maintainer" || fail "Maintainer: $(field Maintainer)"
test -n "$(field Description)" || fail "no Description"
# Static programs need no shared library, so nothing to depend on.
test -z "$(field Depends)" || fail "Depends: $(field Depends)"
test -z "$(field Pre-Depends)" || fail "Pre-Depends: $(field Pre-Depends)"

files=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { print $NF }' | LC_ALL=C sort)
expected='./usr/bin/hwrng-check
./usr/bin/hwrng-sample
./usr/share/doc/hwrng/changelog.gz
./usr/share/doc/hwrng/copyright
./usr/share/lintian/overrides/hwrng
./usr/share/man/man1/hwrng-check.1.gz
./usr/share/man/man1/hwrng-sample.1.gz'
test "$files" = "$expected" || fail "package holds:
$files"

# Every date in the package is the last commit's, where there is git.
if commit=$(git -C "$source" log -1 --format=%ct -- . 2>/dev/null) && [ -n "$commit" ]; then
	epoch=${SOURCE_DATE_EPOCH:-$commit}
	dates=$(dpkg-deb --fsys-tarfile "$deb" | tar -tv --full-time |
		awk '{ print $4 " " $5 }' | sort -u)
	test "$dates" = "$(date -u -d "@$epoch" '+%Y-%m-%d %H:%M:%S')" ||
		fail "file dates in the package: $dates; the last commit is $(date -u -d "@$epoch")"
fi

dpkg-deb -x "$deb" "$out/root"
verdict=$("$out/root/usr/bin/hwrng-check")
test "$verdict" = "Your RDRAND() does not have the AMD bug." ||
	fail "packaged hwrng-check said: $verdict"
"$out/root/usr/bin/hwrng-sample" >/dev/null || fail "packaged hwrng-sample failed"

echo "$(basename "$deb"): ok"
