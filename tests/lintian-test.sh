#!/bin/sh
# Debian's package checker accepts the whole upload that the .changes file
# names: the source, the package and its debug symbols, with no error and no
# warning.
# usage: lintian-test.sh CHANGES
set -eu
changes=$1
if ! command -v lintian >/dev/null; then
	echo "SKIP: lintian is not installed (Debian package lintian)"
	exit 77
fi
if ! report=$(lintian --fail-on error,warning --info "$changes" 2>&1); then
	printf '%s\n' "$report"
	echo "lintian rejects $(basename "$changes")"
	exit 1
fi
printf '%s\n' "$report" | grep -v '^running with root privileges' || true
echo "lintian accepts $(basename "$changes"): $(sed -n '/^Files:/,$p' "$changes" | awk 'NF == 5 { print $5 }' | tr '\n' ' ')"
