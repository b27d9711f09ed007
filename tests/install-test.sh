#!/bin/sh
# Installs into a temporary DESTDIR with a prefix, then checks the layout and
# that the installed programs run.
# usage: install-test.sh SOURCE_DIR BUILD_DIR
set -eu
source=$1
build=$2
dest=$(mktemp -d)
trap 'rm -rf "$dest"' EXIT

DESTDIR=$dest cmake --install "$build" --prefix /opt/hwrng >/dev/null
root=$dest/opt/hwrng

expected='bin/hwrng-check
bin/hwrng-sample
share/doc/hwrng/changelog.gz
share/doc/hwrng/copyright
share/man/man1/hwrng-check.1.gz
share/man/man1/hwrng-sample.1.gz'
actual=$(cd "$root" && find . -type f | sed 's|^\./||' | LC_ALL=C sort)
if [ "$actual" != "$expected" ]; then
	printf 'installed files:\n%s\nexpected:\n%s\n' "$actual" "$expected"
	exit 1
fi
for program in hwrng-sample hwrng-check; do
	test -x "$root/bin/$program" || { echo "$program is not executable"; exit 1; }
	cmp "$build/$program" "$root/bin/$program"
	gzip -dc "$root/share/man/man1/$program.1.gz" | cmp - "$source/man/$program.1"
done

verdict=$("$root/bin/hwrng-check")
test "$verdict" = "Your RDRAND() does not have the AMD bug." ||
	{ echo "installed hwrng-check said: $verdict"; exit 1; }
lines=$("$root/bin/hwrng-sample" | grep -c '^RDRAND() = 0x[0-9a-f]\{8\}$')
test "$lines" -eq 20 || { echo "installed hwrng-sample printed $lines value lines"; exit 1; }
echo "install layout under $root: ok"
