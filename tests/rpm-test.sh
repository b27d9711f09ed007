#!/bin/bash
# The RPM package for x86_64 and for aarch64 (a cross build), built with
# the documented command, rpmbuild -tb, from the source tarball that carries
# hwrng.spec: rpmlint finds no error and warns only of what hwrng.spec
# explains; its files and scriptlets are
# the ones meant; installed into an empty root (a static shell its only
# other file) and removed again, whose scriptlet takes the gauges with it;
# and built again, later, under another umask and in another directory,
# the same package.
# usage: rpm-test.sh SOURCE_DIR
set -euo pipefail
source=$1
for tool in rpmbuild rpmlint rpm2cpio; do
	command -v $tool >/dev/null || { echo "SKIP: no $tool: apt-get install rpm rpmlint"; exit 77; }
done
recipe=$source/hwrng.spec
version=$(sed -n 's/^Version: *//p' "$recipe")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

tarball() {
	tree=$1
	"$source/tests/copy-tree.sh" "$source" "$work/tree-$1"
	find "$work/tree-$1" -exec touch -h -d "$2" {} +
	tar -C "$work/tree-$1" --transform "s,^\\.,hwrng-$version," -czf "$work/hwrng-$version.tar.gz" .
}
# Debian's rpm has no database of the build's dependencies: --nodeps.
build() { # TOPDIR UMASK [rpmbuild options...]
	local top=$1 mask=$2
	mkdir -p "$(dirname "$top")"
	shift 2
	(umask "$mask" && cd "$work" && rpmbuild -tb --nodeps --define "_topdir $top" \
		"$@" "$work/hwrng-$version.tar.gz") \
		>"$top.log" 2>&1 || { tail -30 "$top.log"; exit 1; }
}
# The build file itself, as rpmlint reads a .spec: nothing it does not
# explain.
lint=$(rpmlint -c "$source/rpm/rpmlint.toml" "$recipe" 2>&1) &&
	grep -q ' 0 errors, 0 warnings' <<<"$lint" || { echo "$lint"; fail "rpmlint of $recipe"; }
tarball a '2027-02-03 04:05:06'
build "$work/x86_64" 022
build "$work/aarch64" 022 --target aarch64 --define 'hwrng_toolchain cmake/aarch64-linux-gnu.cmake'

common="/usr/bin/hwrng-scan
/usr/lib/modules-load.d/hwrng.conf
/usr/lib/systemd/system-generators/hwrng-scan-generator
/usr/lib/systemd/system/hwrng-boot.service
/usr/lib/systemd/system/hwrng-scan.service
/usr/lib/systemd/system/hwrng-scan.timer
/usr/libexec/hwrng
/usr/libexec/hwrng/hwrng-metric
/usr/share/doc/hwrng
/usr/share/doc/hwrng/NEWS.md
/usr/share/doc/hwrng/README.md
/usr/share/doc/hwrng/changelog.gz
/usr/share/doc/hwrng/copyright
/usr/share/doc/hwrng/docs
/usr/share/doc/hwrng/docs/architectures.md
/usr/share/doc/hwrng/docs/fleet.md
/usr/share/doc/hwrng/docs/json.md
/usr/share/doc/hwrng/docs/packaging.md
/usr/share/doc/hwrng/docs/performance.md
/usr/share/doc/hwrng/docs/scan.md
/usr/share/doc/hwrng/docs/tests.md
/usr/share/doc/hwrng/docs/units.md
/usr/share/doc/hwrng/examples
/usr/share/doc/hwrng/examples/alertmanager-hwrng.yml
/usr/share/doc/hwrng/examples/icinga2-hwrng.conf
/usr/share/doc/hwrng/examples/nrpe-hwrng.cfg
/usr/share/hwrng
/usr/share/hwrng/hwrng-scan.schema.json
/usr/share/hwrng/hwrng.rules.yml
/usr/share/hwrng/mixin.libsonnet
/usr/share/licenses/hwrng-$version
/usr/share/licenses/hwrng-$version/LICENSE
/usr/share/man/man1/hwrng-scan.1.gz
/usr/share/man/man8/hwrng-metric.8.gz"
x86_only='/usr/bin/hwrng-check
/usr/bin/hwrng-sample
/usr/lib/systemd/system/hwrng-check.service
/usr/share/man/man1/hwrng-check.1.gz
/usr/share/man/man1/hwrng-sample.1.gz'
declare -A machine=([x86_64]=x86-64 [aarch64]="ARM aarch64")
declare -A run=([x86_64]= [aarch64]=qemu-aarch64)
explained=$(sed -n 's/^#   \([a-z%-]*\): .*/\1/p' "$recipe")
for arch in x86_64 aarch64; do
	rpm=$work/$arch/RPMS/$arch/hwrng-$version-1.$arch.rpm
	[ -f "$rpm" ] || fail "no $rpm"

	lint=$(rpmlint -c "$source/rpm/rpmlint.toml" "$rpm") ||
		{ echo "$lint"; fail "rpmlint finds errors in the $arch package"; }
	for warning in $(printf '%s\n' "$lint" | sed -n 's/.* W: \([^ ]*\).*/\1/p' | sort -u); do
		grep -qxF "$warning" <<<"$explained" ||
			{ echo "$lint"; fail "rpmlint warns of $warning, which $recipe does not explain"; }
	done

	want=$common
	[ $arch = aarch64 ] || want=$(printf '%s\n%s\n' "$common" "$x86_only" | sort)
	got=$(rpm -qlp "$rpm" | grep -v '^/usr/lib/\.build-id')
	[ "$got" = "$want" ] || { diff <(echo "$want") <(echo "$got"); fail "the $arch package's files"; }
	for program in $(rpm -qlp "$rpm" | grep -E '^/usr/(bin|libexec/hwrng)/.'); do
		mkdir -p "$work/files-$arch"
		rpm2cpio "$rpm" | (cd "$work/files-$arch" && cpio -id --quiet ".$program")
		description=$(file -b "$work/files-$arch$program")
		case $description in
		*"${machine[$arch]}"*static-pie*", stripped"*) ;;
		*) fail "$program of $arch is $description, not a stripped static PIE" ;;
		esac
	done
	units='hwrng-scan.service hwrng-scan.timer hwrng-boot.service'
	[ $arch = aarch64 ] || units="hwrng-check.service $units"
	scripts=$(rpm -qp --scripts "$rpm")
	for expected in "systemctl --no-reload preset $units" \
		"systemctl --no-reload disable --now $units" "systemctl daemon-reload" \
		"/usr/libexec/hwrng/hwrng-metric --remove /var/lib/prometheus/node-exporter"; do
		grep -qF -- "$expected" <<<"${scripts//\\$'\n'/}" ||
			{ echo "$scripts"; fail "the $arch scriptlets do not run $expected"; }
	done

	# Into an empty root, whose scriptlets run chrooted with busybox's
	# shell; no systemd runs there, so they call no systemctl.
	root=$work/root-$arch
	mkdir -p "$root/bin" "$root/var/lib/prometheus/node-exporter"
	cp /bin/busybox "$root/bin/sh"
	gauges=$root/var/lib/prometheus/node-exporter/hwrng-scan.prom
	echo 'hwrng_scan_healthy 0' >"$gauges"
	rpm --root "$root" --nodeps --ignorearch -i "$rpm" || fail "rpm --root -i of the $arch package"
	${run[$arch]} "$root/usr/bin/hwrng-scan" --version | head -n 1 | grep -qx "hwrng-scan $version" ||
		fail "the installed $arch hwrng-scan"
	grep -qx 'ExecStopPost=-+/usr/libexec/hwrng/hwrng-metric hwrng-scan .*' \
		"$root/usr/lib/systemd/system/hwrng-scan.service" || fail "the $arch unit's gauge step"
	rpm --root "$root" -e hwrng || fail "rpm --root -e of the $arch package"
	left=$(cd "$root" && find usr -type f)
	[ -z "$left" ] || fail "removing the $arch package leaves $left"
	# The scriptlet ran the package's own x86-64 gauge step in the root.
	if [ $arch = x86_64 ] && [ -e "$gauges" ]; then
		fail "removing the package leaves the gauges"
	fi
done

# Again, from the tree with other file times, under another umask and in
# another directory, whose path the programs must not carry: the same
# package, byte for byte.
cp "$work/x86_64/RPMS/x86_64/hwrng-$version-1.x86_64.rpm" "$work/first.rpm"
rm -rf "$work/x86_64" "$work/tree-a"
tarball b '2031-12-13 14:15:16'
build "$work/another/place/x86_64" 077
second=$work/another/place/x86_64/RPMS/x86_64/hwrng-$version-1.x86_64.rpm
cmp <(rpm2cpio "$work/first.rpm") <(rpm2cpio "$second") || fail "the payloads of two builds differ"
cmp "$work/first.rpm" "$second" || fail "two builds differ"
for tag in '%{BUILDTIME} %{BUILDHOST} %{PAYLOADDIGEST}' '[%{FILEMTIMES} %{FILEMODES} %{FILEDIGESTS}\n]'; do
	[ "$(rpm -qp --qf "$tag" "$work/first.rpm")" = "$(rpm -qp --qf "$tag" "$second")" ] ||
		fail "two builds differ in $tag"
done
# The README's commands, as written, in a fresh clone of a checkout: the
# tarball they make builds (with --nodeps, which Debian's rpm needs).
if git -C "$source" rev-parse --git-dir >/dev/null 2>&1; then
	git clone -q "$source" "$work/clone"
	commands=$(sed -n '/^v=\$(sed -n .s\/^Version: \*\/\/p. hwrng.spec)$/,/^```$/p' \
		"$source/README.md" | sed '$d')
	[ "$(wc -l <<<"$commands")" = 3 ] || fail "the README's RPM commands: $commands"
	(cd "$work/clone" && eval "${commands/rpmbuild -tb/rpmbuild -tb --nodeps --define \"_topdir $work/readme\"}") \
		>"$work/readme.log" 2>&1 || { tail -20 "$work/readme.log"; fail "the README's RPM commands"; }
	ls "$work/readme/RPMS/"*/hwrng-"$version"-1.*.rpm >/dev/null || fail "the README's commands made no RPM"
fi
echo "PASS: x86_64 and aarch64 RPM packages"
