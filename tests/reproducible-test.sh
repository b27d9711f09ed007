#!/bin/sh
# The same sources, built in two directories of different names, with
# different umasks and file times and no SOURCE_DATE_EPOCH, make
# byte-identical programs and a byte-identical Debian package, dated by the
# changelog since the copies have no git.
# usage: reproducible-test.sh SOURCE_DIR CXX_COMPILER LIBC
set -eu
source=$1
compiler=$2
libc=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

build() {
	tree=$1
	mkdir -p "$tree"
	tar -C "$source" --exclude='./build*' --exclude=./.git -cf - . | tar -C "$tree" -xf -
	find "$tree" -exec touch -d "$3" {} +
	(
		umask "$2"
		unset SOURCE_DATE_EPOCH
		cmake -S "$tree" -B "$tree/out" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF \
			-DCMAKE_CXX_COMPILER="$compiler" -DHWRNG_LIBC="$libc" >/dev/null
		cmake --build "$tree/out" --target all deb >/dev/null
	)
}
build "$work/a" 022 '2001-02-03 04:05:06' &
build "$work/elsewhere/a-longer-name" 077 '2011-12-13 14:15:16'
wait $! || exit 1

status=0
for file in hwrng-sample hwrng-check hwrng_*_amd64.deb; do
	(cd "$work/a/out" && ls $file) >/dev/null 2>&1 || { echo "no $file"; exit 1; }
	cmp "$work"/a/out/$file "$work"/elsewhere/a-longer-name/out/$file || status=1
done

trailer=$(grep -m1 '^ -- ' "$source/packaging/changelog.in" | sed 's/^ -- .*  //')
want=$(date -u -d "$trailer" '+%Y-%m-%d %H:%M:%S')
dates=$(dpkg-deb --fsys-tarfile "$work"/a/out/hwrng_*_amd64.deb | tar -tv --full-time |
	awk '{ print $4 " " $5 }' | sort -u)
test "$dates" = "$want" || { echo "file dates $dates; the changelog's is $want"; status=1; }
test $status -eq 0 && echo "two builds, byte for byte the same, dated $want"
exit $status
