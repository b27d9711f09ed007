#!/bin/sh
# Installs into a temporary DESTDIR with a prefix, then checks the layout,
# that the unit runs the program where it was installed, that installing
# wrote nothing into the build tree, and that the installed programs are
# those built.
# Installs once more with a relative prefix, whose unit must still name the
# program by an absolute path. PROGRAMS are those built for the
# architecture: hwrng-sample and hwrng-check come with their unit on x86-64
# alone.
# usage: install-test.sh SOURCE_DIR BUILD_DIR PROGRAM...
set -eu
source=$1
build=$2
shift 2
programs=$*
x86=false
case " $programs " in *" hwrng-check "*) x86=true ;; esac
dest=$(mktemp -d)
trap 'rm -rf "$dest"' EXIT

# Files of the build tree that installing changed, but for its manifest;
# other tests write only under Testing and package.
touch "$dest/stamp"
sleep 1
DESTDIR=$dest cmake --install "$build" --prefix /opt/hwrng >/dev/null
written=$(find "$build" \( -path "$build/Testing" -o -path "$build/package" \) -prune -o \
	-newer "$dest/stamp" ! -type d ! -name install_manifest.txt -print)
if [ -n "$written" ]; then
	printf 'installing wrote into the build tree:\n%s\n' "$written"
	exit 1
fi
rm "$dest/stamp"
root=$dest/opt/hwrng

expected=$({
	for program in $programs; do
		echo "bin/$program"
		echo "share/man/man1/$program.1.gz"
	done
	! $x86 || echo lib/systemd/system/hwrng-check.service
	echo lib/systemd/system/hwrng-scan.service
	echo lib/systemd/system/hwrng-scan.timer
	echo lib/systemd/system/hwrng-boot.service
	echo lib/modules-load.d/hwrng.conf
	echo lib/systemd/system-generators/hwrng-scan-generator
	echo libexec/hwrng/hwrng-metric
	echo share/man/man8/hwrng-metric.8.gz
	echo share/doc/hwrng/changelog.gz
	echo share/doc/hwrng/copyright
	echo share/doc/hwrng/README.md
	echo share/doc/hwrng/NEWS.md
	echo share/doc/hwrng/examples/nrpe-hwrng.cfg
	echo share/doc/hwrng/examples/icinga2-hwrng.conf
	echo share/doc/hwrng/examples/alertmanager-hwrng.yml
	for doc in "$source"/docs/*.md; do echo "share/doc/hwrng/docs/${doc##*/}"; done
	echo share/hwrng/hwrng-scan.schema.json
	echo share/hwrng/hwrng.rules.yml
	echo share/hwrng/mixin.libsonnet
} | LC_ALL=C sort)
actual=$(cd "$root" && find . -type f | sed 's|^\./||' | LC_ALL=C sort)
if [ "$actual" != "$expected" ]; then
	printf 'installed files:\n%s\nexpected:\n%s\n' "$actual" "$expected"
	exit 1
fi
for program in $programs; do
	test -x "$root/bin/$program" || { echo "$program is not executable"; exit 1; }
	cmp "$build/$program" "$root/bin/$program"
	gzip -dc "$root/share/man/man1/$program.1.gz" | cmp - "$source/man/$program.1"
done

test -x "$root/libexec/hwrng/hwrng-metric" || { echo "hwrng-metric is not executable"; exit 1; }
cmp "$source/prometheus/hwrng.rules.yml" "$root/share/hwrng/hwrng.rules.yml"
textfile=/var/lib/prometheus/node-exporter
while read -r unit line; do
	[ -f "$root/lib/systemd/system/$unit" ] || continue
	grep -qxF "$line" "$root/lib/systemd/system/$unit" || { echo "$unit lacks $line"; exit 1; }
done <<EOF
hwrng-check.service ExecCondition=/opt/hwrng/bin/hwrng-scan -p
hwrng-check.service ExecStart=/opt/hwrng/bin/hwrng-check
hwrng-check.service Environment=HWRNG_TEXTFILE_DIR=$textfile
hwrng-check.service ExecStopPost=-+/opt/hwrng/libexec/hwrng/hwrng-metric hwrng-check \${HWRNG_TEXTFILE_DIR}
hwrng-scan.service ExecStart=/opt/hwrng/bin/hwrng-scan -o /run/hwrng-scan/verdicts
hwrng-scan.service Environment=HWRNG_TEXTFILE_DIR=$textfile HWRNG_FEATURES_DIR=/etc/kubernetes/node-feature-discovery/features.d
hwrng-scan.service ExecStopPost=-+/opt/hwrng/libexec/hwrng/hwrng-metric hwrng-scan \${HWRNG_TEXTFILE_DIR} /run/hwrng-scan/verdicts \${HWRNG_FEATURES_DIR}
hwrng-boot.service Environment=HWRNG_TEXTFILE_DIR=$textfile
hwrng-boot.service ExecStart=-/opt/hwrng/libexec/hwrng/hwrng-metric --boot \${HWRNG_TEXTFILE_DIR}
hwrng-boot.service ReadWritePaths=-$textfile
hwrng-scan.timer WantedBy=timers.target
EOF
grep -qx rng-core "$root/lib/modules-load.d/hwrng.conf" || { echo "hwrng.conf does not load rng-core"; exit 1; }

mkdir "$dest/relative"
(cd "$dest/relative" && cmake --install "$build" --prefix stage >/dev/null)
unit=$dest/relative/stage/lib/systemd/system/hwrng-scan.service
grep -qx "ExecStart=$dest/relative/stage/bin/hwrng-scan -o /run/hwrng-scan/verdicts" "$unit" ||
	{ echo "with --prefix stage, the unit says: $(grep ExecStart= "$unit")"; exit 1; }
grep -qxF "ExecStopPost=-+$dest/relative/stage/libexec/hwrng/hwrng-metric hwrng-scan \${HWRNG_TEXTFILE_DIR} /run/hwrng-scan/verdicts \${HWRNG_FEATURES_DIR}" \
	"$unit" || { echo "with --prefix stage, the unit says: $(grep ExecStopPost= "$unit")"; exit 1; }

echo "install layout under $root: ok"
