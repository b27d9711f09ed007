#!/bin/sh
# The Debian package, built with the documented command from two copies of
# the tree in directories of different names, with different umasks and
# file times, one of them owned by another user than the one building it,
# and with dpkg-buildflags' defaults (debug information included), is the
# same bytes, debug symbols too; every date in it is the changelog's. The
# copies' file times are later than the changelog's entry, as a fresh
# clone's always are. With ARCH, cross builds for that architecture.
# usage: reproducible-test.sh SOURCE_DIR [ARCH]
set -eu
here=$(cd "$(dirname "$0")" && pwd)
source=$1
arch=${2:-$(dpkg --print-architecture)}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

copy() {
	"$here/copy-tree.sh" "$source" "$1"
	find "$1" -exec touch -h -d "$2" {} +
}
copy "$work/a/hwrng" '2027-02-03 04:05:06'
copy "$work/elsewhere/a-longer-name" '2031-12-13 14:15:16'
# A clone owned by someone else: git, if asked, would refuse it.
[ "$(id -u)" -ne 0 ] || chown -R 4242:4242 "$work/elsewhere"

build() (
	cd "$1"
	umask "$2"
	unset SOURCE_DATE_EPOCH
	dpkg-buildpackage -a"$arch" -b -us -uc >"$work/$3.log" 2>&1 ||
		{ tail -30 "$work/$3.log"; exit 1; }
)
build "$work/a/hwrng" 022 a &
build "$work/elsewhere/a-longer-name" 077 b || { wait; exit 1; }
wait $! || exit 1

version=$(dpkg-parsechangelog -l "$source/debian/changelog" -S Version)
status=0
for deb in hwrng_"$version"_"$arch".deb hwrng-dbgsym_"$version"_"$arch".deb; do
	[ -f "$work/a/$deb" ] || { echo "no $deb"; exit 1; }
	cmp "$work/a/$deb" "$work/elsewhere/$deb" || status=1
done

trailer=$(grep -m1 '^ -- ' "$source/debian/changelog" | sed 's/^ -- .*  //')
want=$(date -u -d "$trailer" '+%Y-%m-%d %H:%M:%S')
dates=$(dpkg-deb --fsys-tarfile "$work/a/hwrng_${version}_$arch.deb" | tar -tv --full-time |
	awk '{ print $4 " " $5 }' | sort -u)
[ "$dates" = "$want" ] || { echo "file dates $dates; the changelog's is $want"; status=1; }
[ $status -eq 0 ] && echo "two builds, byte for byte the same, dated $want"
exit $status
