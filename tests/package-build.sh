#!/bin/sh
# Builds the Debian package with the documented command, from a copy of the
# tree in OUT_DIR/src that has first been built by the README's command and
# holds a build tree of tests/run, as a working tree does; the packages land
# in OUT_DIR, and the source package must hold no build tree. With ARCH,
# a cross build for that architecture: dpkg-buildpackage -a ARCH.
# usage: package-build.sh SOURCE_DIR OUT_DIR [ARCH]
set -eu
here=$(cd "$(dirname "$0")" && pwd)
out=$2
cross=${3:+-a$3}
rm -rf "$out"
"$here/copy-tree.sh" "$1" "$out/src"
cd "$out/src"
{ cmake -S . -B build -DBUILD_TESTING=OFF && cmake --build build &&
	cp -a build build-test-g++-glibc; } >"$out/build.log" 2>&1 || { tail -40 "$out/build.log"; exit 1; }
dpkg-buildpackage $cross -us -uc >>"$out/build.log" 2>&1 || { tail -40 "$out/build.log"; exit 1; }
strays=$(tar -tf "$out"/*.tar.xz | grep -E '^[^/]+/(build|build-[^/]*|obj-[^/]*|\.git)/' | head -3)
[ -z "$strays" ] || { echo "the source package holds $strays"; exit 1; }
ls "$out"/*.deb
