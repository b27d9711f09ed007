#!/bin/sh
# Installs into a temporary DESTDIR with a prefix, then checks the layout,
# that the unit runs the program where it was installed, that installing
# wrote nothing into the build tree, and that the installed programs run.
# Installs once more with a relative prefix, whose unit must still name the
# program by an absolute path.
# usage: install-test.sh SOURCE_DIR BUILD_DIR
set -eu
here=$(cd "$(dirname "$0")" && pwd)
source=$1
build=$2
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

expected='bin/hwrng-check
bin/hwrng-sample
bin/hwrng-scan
lib/systemd/system/hwrng-check.service
lib/systemd/system/hwrng-scan.service
libexec/hwrng/hwrng-metric
share/doc/hwrng/changelog.gz
share/doc/hwrng/copyright
share/hwrng/hwrng.rules.yml
share/man/man1/hwrng-check.1.gz
share/man/man1/hwrng-sample.1.gz
share/man/man1/hwrng-scan.1.gz'
actual=$(cd "$root" && find . -type f | sed 's|^\./||' | LC_ALL=C sort)
if [ "$actual" != "$expected" ]; then
	printf 'installed files:\n%s\nexpected:\n%s\n' "$actual" "$expected"
	exit 1
fi
for program in hwrng-sample hwrng-check hwrng-scan; do
	test -x "$root/bin/$program" || { echo "$program is not executable"; exit 1; }
	cmp "$build/$program" "$root/bin/$program"
	gzip -dc "$root/share/man/man1/$program.1.gz" | cmp - "$source/man/$program.1"
done

test -x "$root/libexec/hwrng/hwrng-metric" || { echo "hwrng-metric is not executable"; exit 1; }
cmp "$source/prometheus/hwrng.rules.yml" "$root/share/hwrng/hwrng.rules.yml"
textfile=/var/lib/prometheus/node-exporter
while read -r unit line; do
	grep -qxF "$line" "$root/lib/systemd/system/$unit" || { echo "$unit lacks $line"; exit 1; }
done <<EOF
hwrng-check.service ExecCondition=/opt/hwrng/bin/hwrng-scan -p
hwrng-check.service ExecStart=/opt/hwrng/bin/hwrng-check
hwrng-check.service ExecStopPost=-+/opt/hwrng/libexec/hwrng/hwrng-metric hwrng-check $textfile
hwrng-scan.service ExecStart=/opt/hwrng/bin/hwrng-scan
hwrng-scan.service ExecStopPost=-+/opt/hwrng/libexec/hwrng/hwrng-metric hwrng-scan $textfile
EOF

mkdir "$dest/relative"
(cd "$dest/relative" && cmake --install "$build" --prefix stage >/dev/null)
grep -qx "ExecStart=$dest/relative/stage/bin/hwrng-check" \
	"$dest/relative/stage/lib/systemd/system/hwrng-check.service" ||
	{ echo "with --prefix stage, the unit says: $(grep ExecStart= "$dest/relative/stage/lib/systemd/system/hwrng-check.service")"; exit 1; }
grep -qx "ExecStopPost=-+$dest/relative/stage/libexec/hwrng/hwrng-metric hwrng-check $textfile" \
	"$dest/relative/stage/lib/systemd/system/hwrng-check.service" ||
	{ echo "with --prefix stage, the unit says: $(grep ExecStopPost= "$dest/relative/stage/lib/systemd/system/hwrng-check.service")"; exit 1; }
"$here/outcome-test.sh" "$root/bin"
echo "install layout under $root: ok"
