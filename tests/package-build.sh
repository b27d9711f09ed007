#!/bin/sh
# Builds the Debian package with the documented command, from a copy of the
# tree in OUT_DIR/src; the packages land in OUT_DIR.
# usage: package-build.sh SOURCE_DIR OUT_DIR
set -eu
here=$(cd "$(dirname "$0")" && pwd)
out=$2
rm -rf "$out"
"$here/copy-tree.sh" "$1" "$out/src"
cd "$out/src"
dpkg-buildpackage -us -uc >"$out/build.log" 2>&1 || { tail -40 "$out/build.log"; exit 1; }
ls "$out"/*.deb
