#!/bin/sh
# Checks the Debian package's control fields, contents, dates and unit, and
# that the programs it holds run and give one of their documented outcomes,
# under qemu-user where the package is another architecture's. On arm64 the
# package holds the scan alone, and its unit is judged in an arm64 root.
# PAIRS are the scan's lines in order.
# usage: package-test.sh SOURCE_DIR DEB ARCH PAIR...
set -eu
here=$(cd "$(dirname "$0")" && pwd)
source=$1
deb=$2
arch=$3
shift 3
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
test -f "$deb" || { echo "no $deb"; exit 1; }

fail() { echo "$*"; exit 1; }
field() { dpkg-deb -f "$deb" "$1"; }
version=$(dpkg-parsechangelog -l "$source/debian/changelog" -S Version)
maintainer=$(sed -n 's/^Maintainer: //p' "$source/debian/control")
# The C library that the programs carry: musl on amd64; elsewhere glibc,
# from the cross compiler's own package where it builds for another
# architecture.
case $arch in
amd64) libc=musl-dev:amd64 ;;
"$(dpkg --print-architecture)") libc=libc6-dev:$arch ;;
*) libc=$(dpkg -S "$(realpath "$("$(dpkg-architecture -a"$arch" -qDEB_HOST_GNU_TYPE 2>/dev/null)-g++" \
	-print-file-name=libc.a)")" | sed 's/: .*//') ;;
esac
libc=$(dpkg-query -W -f '${source:Package} (= ${source:Version})' "$libc")
test "$(field Package)" = hwrng || fail "Package: $(field Package)"
test "$(field Version)" = "$version" || fail "Version: $(field Version)"
test "$(field Architecture)" = "$arch" || fail "Architecture: $(field Architecture)"
test "$(field Maintainer)" = "$maintainer" || fail "Maintainer: $(field Maintainer)"
test "$(field Static-Built-Using)" = "$libc" ||
	fail "Static-Built-Using: $(field Static-Built-Using), built with $libc"
test -n "$(field Description)" || fail "no Description"
# Static programs need no shared library, so nothing to depend on.
test -z "$(field Depends)" || fail "Depends: $(field Depends)"
test -z "$(field Pre-Depends)" || fail "Pre-Depends: $(field Pre-Depends)"

files=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { print $NF }' | LC_ALL=C sort)
if [ "$arch" = amd64 ]; then
	programs="hwrng-check hwrng-sample hwrng-scan"
	units="hwrng-check hwrng-scan"
else
	programs=hwrng-scan
	units=hwrng-scan
fi
expected=$({
	for program in $programs; do
		echo "./usr/bin/$program"
		echo "./usr/share/man/man1/$program.1.gz"
	done
	for unit in $units hwrng-boot; do
		echo "./lib/systemd/system/$unit.service"
	done
	echo ./lib/systemd/system/hwrng-scan.timer
	echo ./usr/lib/modules-load.d/hwrng.conf
	echo ./lib/systemd/system-generators/hwrng-scan-generator
	echo ./usr/libexec/hwrng/hwrng-metric
	echo ./usr/share/man/man8/hwrng-metric.8.gz
	echo ./usr/share/doc/hwrng/changelog.gz
	echo ./usr/share/doc/hwrng/copyright
	echo ./usr/share/doc/hwrng/README.md
	echo ./usr/share/doc/hwrng/NEWS.md
	echo ./usr/share/doc/hwrng/examples/nrpe-hwrng.cfg
	echo ./usr/share/doc/hwrng/examples/icinga2-hwrng.conf
	echo ./usr/share/doc/hwrng/examples/alertmanager-hwrng.yml
	for doc in "$source"/docs/*.md; do echo "./usr/share/doc/hwrng/docs/${doc##*/}"; done
	echo ./usr/share/hwrng/hwrng-scan.schema.json
	echo ./usr/share/hwrng/hwrng.rules.yml
	echo ./usr/share/hwrng/mixin.libsonnet
	echo ./usr/share/lintian/overrides/hwrng
} | LC_ALL=C sort)
test "$files" = "$expected" || fail "package holds:
$files"

trailer=$(dpkg-parsechangelog -l "$source/debian/changelog" -S Date)
dates=$(dpkg-deb --fsys-tarfile "$deb" | tar -tv --full-time | awk '{ print $4 " " $5 }' | sort -u)
test "$dates" = "$(date -u -d "$trailer" '+%Y-%m-%d %H:%M:%S')" ||
	fail "file dates in the package: $dates; the changelog's is $trailer"

dpkg-deb -x "$deb" "$out/root"
root=$out/root
for unit in $units; do
	# The scan hands its verdicts to the gauge step in its runtime directory.
	verdicts=
	[ "$unit" = hwrng-scan ] && verdicts=" /run/hwrng-scan/verdicts"
	features=
	[ "$unit" = hwrng-scan ] && features=" /etc/kubernetes/node-feature-discovery/features.d"
	grep -qx "ExecStart=/usr/bin/$unit${verdicts:+ -o${verdicts}}" \
		"$root/lib/systemd/system/$unit.service" ||
		fail "$unit.service does not run /usr/bin/$unit"
	line="ExecStopPost=-+/usr/libexec/hwrng/hwrng-metric $unit \${HWRNG_TEXTFILE_DIR}$verdicts${features:+ \${HWRNG_FEATURES_DIR\}}"
	grep -qxF "$line" "$root/lib/systemd/system/$unit.service" || fail "$unit.service lacks $line"
	line="Environment=HWRNG_TEXTFILE_DIR=/var/lib/prometheus/node-exporter${features:+ HWRNG_FEATURES_DIR=${features# }}"
	grep -qxF "$line" "$root/lib/systemd/system/$unit.service" || fail "$unit.service lacks $line"
done
grep -qxF "ExecStart=-/usr/libexec/hwrng/hwrng-metric --boot \${HWRNG_TEXTFILE_DIR}" \
	"$root/lib/systemd/system/hwrng-boot.service" || fail "hwrng-boot.service does not write the boot's identity"
dpkg-deb --ctrl-tarfile "$deb" | tar -xO ./prerm | grep -q 'hwrng-metric --remove /var/lib/prometheus/node-exporter' ||
	fail "the prerm does not remove the gauges"
grep -qx 'StandardInput=file:/dev/hwrng' "$root/lib/systemd/system/hwrng-scan.service" ||
	fail "hwrng-scan.service is not handed /dev/hwrng"
grep -qx 'DynamicUser=yes' "$root/lib/systemd/system/hwrng-scan.service" ||
	fail "hwrng-scan.service does not run as a user of its own"
grep -qx rng-core "$root/usr/lib/modules-load.d/hwrng.conf" || fail "hwrng.conf does not load rng-core"
# The timer is enabled and started with the services, and disabled on purge.
dpkg-deb --ctrl-tarfile "$deb" | tar -xO ./postinst | grep -q "deb-systemd-helper.* enable 'hwrng-scan.timer'" ||
	fail "the postinst does not enable hwrng-scan.timer"
dpkg-deb --ctrl-tarfile "$deb" | tar -xO ./postrm | grep -q "deb-systemd-helper purge .*'hwrng-scan.timer'" ||
	fail "the postrm does not purge hwrng-scan.timer"
grep -q 'musl' "$root/usr/share/doc/hwrng/copyright" || fail "the copyright file omits musl"
if command -v systemd-analyze >/dev/null; then
	# The scan pins a thread to each CPU: sched_setaffinity, of @resources,
	# is the one call it is allowed beyond the check, and costs 0.1; it
	# reads /proc/cpuinfo, so no ProcSubset=pid: 0.1 more. The boot's step
	# writes root's directory as root, without capabilities: 0.4, and 0.1
	# for /proc/sys, which holds the boot's identity.
	for unit in hwrng-check.service:0.2 hwrng-scan.service:0.3 hwrng-boot.service:0.5; do
		limit=${unit#*:}
		unit=${unit%:*}
		[ -f "$root/lib/systemd/system/$unit" ] || continue
		exposure=$(systemd-analyze security --offline=yes --root="$root" "$unit" 2>&1 |
			sed -n "s/.*Overall exposure level for $unit: \([0-9.]*\).*/\1/p")
		awk -v e="$exposure" -v l="$limit" 'BEGIN { exit !(e != "" && e <= l) }' ||
			fail "systemd-analyze security: $unit exposure ${exposure:-unknown}, above $limit"
		echo "$unit exposure $exposure"
	done
fi
if [ "$arch" != "$(dpkg --print-architecture)" ]; then
	# The host's systemd-analyze judges the unit in a root of the package's
	# architecture, with its systemd's targets and the package unpacked.
	tarball=$(HWRNG_VM_ARCH=$arch "$here/vm/unit-root" 2>&1) || fail "no $arch root: $tarball"
	mkdir "$out/foreign"
	tar -C "$out/foreign" -xf "$tarball"
	dpkg-deb -x "$deb" "$out/foreign"
	# riscv64's root is Debian 13's, whose units use keys that this
	# systemd-analyze does not know: only what it says of ours counts.
	for unit in $units; do
		report=$(MANPATH=$out/foreign/usr/share/man SYSTEMD_LOG_COLOR=0 systemd-analyze verify \
			--root="$out/foreign" "/lib/systemd/system/$unit.service" 2>&1 | grep hwrng || true)
		[ -z "$report" ] || fail "systemd-analyze verify in an $arch root: $report"
	done
	export HWRNG_EMULATOR="qemu-$(dpkg-architecture -a"$arch" -qDEB_HOST_GNU_CPU 2>/dev/null |
		sed s/powerpc64le/ppc64le/)"
fi
"$here/outcome-test.sh" "$root/usr/bin" "$@"
echo "$(basename "$deb"): ok"
