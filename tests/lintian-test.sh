#!/bin/sh
# Debian's package checker accepts the package: no error and no warning.
# usage: lintian-test.sh DEB
set -eu
deb=$1
if ! command -v lintian >/dev/null; then
	echo "SKIP: lintian is not installed (Debian package lintian)"
	exit 77
fi
if ! report=$(lintian --fail-on error,warning --info "$deb" 2>&1); then
	printf '%s\n' "$report"
	echo "lintian rejects $(basename "$deb")"
	exit 1
fi
printf '%s\n' "$report" | grep -v '^running with root privileges' || true
echo "lintian accepts $(basename "$deb")"
