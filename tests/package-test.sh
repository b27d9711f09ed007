#!/bin/sh
# Checks the Debian package's control fields, contents, dates and unit, and
# that the programs it holds run and give one of their documented outcomes.
# usage: package-test.sh SOURCE_DIR DEB
set -eu
here=$(cd "$(dirname "$0")" && pwd)
source=$1
deb=$2
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
test -f "$deb" || { echo "no $deb"; exit 1; }

fail() { echo "$*"; exit 1; }
field() { dpkg-deb -f "$deb" "$1"; }
version=$(dpkg-parsechangelog -l "$source/debian/changelog" -S Version)
maintainer=$(sed -n 's/^Maintainer: //p' "$source/debian/control")
musl=$(dpkg-query -W -f '${source:Package} (= ${source:Version})' "musl-dev:$(dpkg --print-architecture)")
test "$(field Package)" = hwrng || fail "Package: $(field Package)"
test "$(field Version)" = "$version" || fail "Version: $(field Version)"
test "$(field Architecture)" = amd64 || fail "Architecture: $(field Architecture)"
test "$(field Maintainer)" = "$maintainer" || fail "Maintainer: $(field Maintainer)"
test "$(field Static-Built-Using)" = "$musl" ||
	fail "Static-Built-Using: $(field Static-Built-Using), built with $musl"
test -n "$(field Description)" || fail "no Description"
# Static programs need no shared library, so nothing to depend on.
test -z "$(field Depends)" || fail "Depends: $(field Depends)"
test -z "$(field Pre-Depends)" || fail "Pre-Depends: $(field Pre-Depends)"

files=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { print $NF }' | LC_ALL=C sort)
expected='./lib/systemd/system/hwrng-check.service
./lib/systemd/system/hwrng-scan.service
./usr/bin/hwrng-check
./usr/bin/hwrng-sample
./usr/bin/hwrng-scan
./usr/libexec/hwrng/hwrng-metric
./usr/share/doc/hwrng/changelog.gz
./usr/share/doc/hwrng/copyright
./usr/share/hwrng/hwrng.rules.yml
./usr/share/lintian/overrides/hwrng
./usr/share/man/man1/hwrng-check.1.gz
./usr/share/man/man1/hwrng-sample.1.gz
./usr/share/man/man1/hwrng-scan.1.gz'
test "$files" = "$expected" || fail "package holds:
$files"

trailer=$(dpkg-parsechangelog -l "$source/debian/changelog" -S Date)
dates=$(dpkg-deb --fsys-tarfile "$deb" | tar -tv --full-time | awk '{ print $4 " " $5 }' | sort -u)
test "$dates" = "$(date -u -d "$trailer" '+%Y-%m-%d %H:%M:%S')" ||
	fail "file dates in the package: $dates; the changelog's is $trailer"

dpkg-deb -x "$deb" "$out/root"
root=$out/root
grep -qx 'ExecStart=/usr/bin/hwrng-check' "$root/lib/systemd/system/hwrng-check.service" ||
	fail "hwrng-check.service does not run /usr/bin/hwrng-check"
grep -qx 'ExecStart=/usr/bin/hwrng-scan' "$root/lib/systemd/system/hwrng-scan.service" ||
	fail "hwrng-scan.service does not run /usr/bin/hwrng-scan"
for unit in hwrng-check hwrng-scan; do
	line="ExecStopPost=-+/usr/libexec/hwrng/hwrng-metric $unit /var/lib/prometheus/node-exporter"
	grep -qxF "$line" "$root/lib/systemd/system/$unit.service" || fail "$unit.service lacks $line"
done
dpkg-deb --ctrl-tarfile "$deb" | tar -xO ./prerm | grep -q 'hwrng-metric --remove /var/lib/prometheus/node-exporter' ||
	fail "the prerm does not remove the gauges"
grep -q 'musl' "$root/usr/share/doc/hwrng/copyright" || fail "the copyright file omits musl"
if command -v systemd-analyze >/dev/null; then
	# The scan pins a thread to each CPU: sched_setaffinity, of @resources,
	# is the one call it is allowed beyond the check, and costs 0.1.
	for unit in hwrng-check.service:0.2 hwrng-scan.service:0.3; do
		limit=${unit#*:}
		unit=${unit%:*}
		exposure=$(systemd-analyze security --offline=yes --root="$root" "$unit" 2>&1 |
			sed -n "s/.*Overall exposure level for $unit: \([0-9.]*\).*/\1/p")
		awk -v e="$exposure" -v l="$limit" 'BEGIN { exit !(e != "" && e <= l) }' ||
			fail "systemd-analyze security: $unit exposure ${exposure:-unknown}, above $limit"
		echo "$unit exposure $exposure"
	done
fi
"$here/outcome-test.sh" "$root/usr/bin"
echo "$(basename "$deb"): ok"
