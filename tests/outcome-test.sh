#!/bin/sh
# The programs in BINDIR run and each gives one of its documented outcomes,
# with the status that belongs to it, whatever this machine's generator is;
# the exact outcomes are the business of the tests that control the
# processor.
# usage: outcome-test.sh BINDIR
set -eu
bindir=$1
err=$(mktemp)
trap 'rm -f "$err"' EXIT
fail() { echo "$*"; exit 1; }

status=0
verdict=$("$bindir/hwrng-check" 2>"$err") || status=$?
test ! -s "$err" || fail "hwrng-check wrote on stderr: $(cat "$err")"
case "$status:$verdict" in
"0:Your RDRAND() does not have the AMD bug." | \
"1:Your RDRAND() returns -1 every time, which means it has the AMD bug." | \
"1:Failed to sample your RDRAND().") ;;
*) fail "hwrng-check: status $status, said: $verdict" ;;
esac

status=0
lines=$("$bindir/hwrng-sample" 2>"$err") || status=$?
test ! -s "$err" || fail "hwrng-sample wrote on stderr: $(cat "$err")"
values=$(printf '%s\n' "$lines" | grep -c '^RDRAND() = 0x[0-9a-f]\{8\}$' || true)
count=$(printf '%s\n' "$lines" | wc -l)
if [ "$status" -eq 0 ]; then
	[ "$values" -eq 20 ] && [ "$count" -eq 20 ] ||
		fail "hwrng-sample: status 0 with $values value lines of $count"
else
	last=$(printf '%s\n' "$lines" | tail -1)
	[ "$status" -eq 1 ] && [ "$last" = "RDRAND() = FAIL" ] && [ "$values" -lt 20 ] &&
		[ "$count" -eq $((values + 1)) ] ||
		fail "hwrng-sample: status $status, printed: $lines"
fi
sample_status=$status

status=0
lines=$("$bindir/hwrng-scan" 2>"$err") || status=$?
test ! -s "$err" || fail "hwrng-scan wrote on stderr: $(cat "$err")"
pairs=$(printf '%s\n' "$lines" | sed -n 's/^\(RD[A-Z]* [0-9]*-bit\): \(healthy\|FAULT\|absent\): .*/\1/p')
test "$pairs" = "RDRAND 16-bit
RDRAND 32-bit
RDRAND 64-bit
RDSEED 16-bit
RDSEED 32-bit
RDSEED 64-bit" || fail "hwrng-scan printed: $lines"
faults=$(printf '%s\n' "$lines" | grep -c '^[^:]*: FAULT: ' || true)
[ "$status" -eq $((faults > 0)) ] || fail "hwrng-scan: status $status with $faults FAULT lines"
echo "hwrng-check: $verdict; hwrng-sample: $values values, status $sample_status; hwrng-scan: $faults FAULT lines"
