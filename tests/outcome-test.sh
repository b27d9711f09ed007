#!/bin/sh
# The programs in BINDIR run and each gives one of its documented outcomes,
# with the status that belongs to it, whatever this machine's generator is;
# the exact outcomes are the business of the tests that control the
# processor. PAIRS are the scan's lines in order ("RDRAND 16-bit" ...); the
# sampler and the checker are tried where they were built. The programs run
# under HWRNG_EMULATOR where it is set, as a cross build's do.
# usage: outcome-test.sh BINDIR PAIR...
set -eu
bindir=$1
shift
pairs_wanted=$(printf '%s\n' "$@")
err=$(mktemp)
trap 'rm -f "$err"' EXIT
fail() { echo "$*"; exit 1; }
run() { program=$1; shift; ${HWRNG_EMULATOR:-} "$bindir/$program" "$@"; }
checked=
if [ -x "$bindir/hwrng-check" ]; then

	status=0
	verdict=$(run hwrng-check 2>"$err") || status=$?
	test ! -s "$err" || fail "hwrng-check wrote on stderr: $(cat "$err")"
	case "$status:$verdict" in
	"0:Your RDRAND() does not have the AMD bug." | \
	"1:Your RDRAND() returns -1 every time, which means it has the AMD bug." | \
	"1:Failed to sample your RDRAND().") ;;
	*) fail "hwrng-check: status $status, said: $verdict" ;;
	esac
	# A line that cannot be written keeps the verdict's status, and says so.
	full_status=0
	run hwrng-check >/dev/full 2>"$err" || full_status=$?
	[ "$full_status" -eq "$status" ] &&
		[ "$(cat "$err")" = "hwrng-check: cannot write its line: No space left on device" ] ||
		fail "hwrng-check >/dev/full: status $full_status, said '$(cat "$err")'"

	status=0
	lines=$(run hwrng-sample 2>"$err") || status=$?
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
checked="hwrng-check: $verdict; hwrng-sample: $values values, status $status; "
fi

status=0
lines=$(run hwrng-scan 2>"$err") || status=$?
test ! -s "$err" || fail "hwrng-scan wrote on stderr: $(cat "$err")"
pairs=$(printf '%s\n' "$lines" | sed '$d' | sed -n 's/^\([^:]*\): \(healthy\|FAULT\|absent\): .*/\1/p')
test "$pairs" = "$pairs_wanted" || fail "hwrng-scan printed: $lines"
# Then the kernel's device, whichever this machine has.
printf '%s\n' "$lines" | tail -n 1 | grep -qE '^/dev/hwrng: (healthy|FAULT|absent|unchecked): ' ||
	fail "hwrng-scan's last line is not the device's: $lines"
faults=$(printf '%s\n' "$lines" | grep -c '^[^:]*: FAULT: ' || true)
[ "$status" -eq $((faults > 0)) ] || fail "hwrng-scan: status $status with $faults FAULT lines"

# Lines that cannot be written keep the verdict's status and are said on
# standard error; -j always prints one document, also when the scan cannot
# run.
full_status=0
run hwrng-scan >/dev/full 2>"$err" || full_status=$?
[ "$full_status" -eq "$status" ] && grep -q '^hwrng-scan: cannot write its lines: ' "$err" ||
	fail "hwrng-scan >/dev/full: status $full_status, said '$(cat "$err")'"
status=0
out=$(run hwrng-scan -j -t 0 2>"$err") || status=$?
[ "$status" -eq 2 ] && printf '%s\n' "$out" | grep -q '^{"format":2,"program":"hwrng-scan","status":2,.*"error":"-t 0: seconds must be 1 to 604800"' ||
	fail "hwrng-scan -j -t 0: status $status, printed '$out'"
if [ -n "${HWRNG_SCHEMA:-}" ] && python3 -c 'import jsonschema' 2>/dev/null; then
	printf '%s\n' "$out" | python3 -c 'import json, sys, jsonschema
jsonschema.validate(json.load(sys.stdin), json.load(open(sys.argv[1])))' "$HWRNG_SCHEMA" ||
		fail "hwrng-scan -j -t 0: the document is not valid by the schema"
fi

# Each machine fact is read once, before the threads: /proc/cpuinfo is
# opened once whatever the count of CPUs.
if [ -z "${HWRNG_EMULATOR:-}" ] && command -v strace >/dev/null; then
	opened=$(strace -f -qq -e trace=open,openat -o /dev/stdout "$bindir/hwrng-scan" 2>/dev/null |
		grep -c '"/proc/cpuinfo"' || true)
	[ "$opened" -eq 1 ] || fail "hwrng-scan opened /proc/cpuinfo $opened times"
fi

# Verdicts that cannot be written keep the verdict's status, and are said.
vstatus=0
run hwrng-scan -o /nonexistent/dir/verdicts >/dev/null 2>"$err" || vstatus=$?
[ "$vstatus" -eq $((faults > 0)) ] &&
	[ "$(cat "$err")" = "hwrng-scan: cannot write the verdicts to /nonexistent/dir/verdicts: No such file or directory" ] ||
	fail "hwrng-scan -o /nonexistent/dir/verdicts: status $vstatus, said '$(cat "$err")'"

# Under -t on a terminal, standard error says what loads the memory and how
# the run goes; elsewhere it says nothing.
if [ -z "${HWRNG_EMULATOR:-}" ] && command -v script >/dev/null; then
	progress=$(script -qec "$bindir/hwrng-scan -t 2 -m 16M >/dev/null" /dev/null | tr '\r' '\n')
	printf '%s\n' "$progress" | grep -qE '^hwrng-scan: (no memory load: no CPU has an SMT sibling that it may run on|loading [0-9]+ MiB of memory from [0-9]+ SMT siblings?)' &&
		printf '%s\n' "$progress" | grep -qE '^hwrng-scan: [0-9]+ s gone, [0-9]+ s left, [0-9]+ values drawn' ||
		fail "hwrng-scan -t 2 on a terminal said: $progress"
	run hwrng-scan -t 1 -m 16M >/dev/null 2>"$err"
	test ! -s "$err" || fail "hwrng-scan -t 1 off a terminal said: $(cat "$err")"
fi

# The probe: runs (0, silent) or absent (1, one line); a bad option: 2.
status=0
probe=$(run hwrng-scan -p 2>"$err") || status=$?
test ! -s "$err" || fail "hwrng-scan -p wrote on stderr: $(cat "$err")"
mnemonic=${1%% *}
case "$status:$probe" in
"0:" | "1:$mnemonic: absent: the processor refuses it ("*"), so there is no $mnemonic to check") ;;
*) fail "hwrng-scan -p: status $status, said: $probe" ;;
esac
status=0
out=$(run hwrng-scan -t 0 2>"$err") || status=$?
[ "$status" -eq 2 ] && [ -z "$out" ] && grep -qx 'hwrng-scan: -t 0: seconds must be 1 to 604800' "$err" &&
	grep -q '^usage: hwrng-scan ' "$err" ||
	fail "hwrng-scan -t 0: status $status, stdout '$out', stderr '$(cat "$err")'"
echo "${checked}hwrng-scan: $faults FAULT lines, probe status $([ -z "$probe" ] && echo 0 || echo 1)"
