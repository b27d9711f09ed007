#!/bin/sh
# The manual pages render with no warnings.
# usage: manual-test.sh PAGE...
set -eu
status=0
for page in "$@"; do
	warnings=$(groff -mandoc -ww -z "$page" 2>&1)
	if [ -n "$warnings" ]; then
		printf '%s\n' "$warnings"
		status=1
	fi
	mandoc -T lint -W warning "$page" || status=1
done
exit $status
