#!/bin/sh
# Copies the source tree as a fresh checkout has it: without build trees or
# what a package build leaves behind.
# usage: copy-tree.sh SOURCE_DIR DEST_DIR
set -eu
mkdir -p "$2"
tar -C "$1" --exclude='./build*' --exclude='./obj-*' --exclude=./debian/.debhelper \
	--exclude=./debian/hwrng --exclude=./debian/tmp --exclude=./debian/files \
	--exclude='./debian/*.substvars' --exclude=./debian/debhelper-build-stamp \
	-cf - . | tar -C "$2" -xf -
