#!/bin/bash
# The arm64 scan under qemu-aarch64: -cpu max has FEAT_RNG, cortex-a57 has
# not; faults are played through QEMU's gdbstub by inject.py at every RNDR
# and RNDRRS. QEMU 7.2's user-mode stub garbles its packets when two threads
# stop at once, so a faulted scan runs on one CPU; the real kernel's test
# faults CPUs that draw at once. Each case: the lines and the status.
# usage: emulator-test.sh SCAN INJECTOR
set -uo pipefail
scan=$1 injector=$2
command -v qemu-aarch64 >/dev/null || { echo "SKIP: no qemu-aarch64 (Debian package qemu-user)"; exit 77; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failed=0

healthy="healthy: 2700 values on CPU 0, none stuck"
# name @ cpu @ faults (none: the real instruction) @ arguments @ status @ RNDR line @ RNDRRS line,
# each line an extended regular expression
cases=(
	"real max@max@@-t 1 -m 1M@0@healthy: [0-9]+( to [0-9]+)? values on (each of CPUs [0-9,-]+|CPU [0-9]+), none stuck@same"
	"no FEAT_RNG@cortex-a57@@@0@absent: the processor refuses it \(UNDEFINED\) on (CPUs [0-9,-]+|CPU [0-9]+), and AT_HWCAP2 does not list it@same"
	"injected healthy@max@RNDR=fresh RNDRRS=fresh@@0@$healthy@$healthy"
	"hidden from the hwcaps, but it runs@cortex-a57@RNDR=fresh RNDRRS=fresh@@0@$healthy; AT_HWCAP2 does not list it, but it runs@same"
	"Oryon: RNDRRS never succeeds@max@RNDRRS=never@@1@$healthy@FAULT: no value in 1024 attempts on CPU 0; 1024 attempts failed"
	"Z set with a value@max@RNDR=zset:0x1234@@1@FAULT: no value in 10 attempts on CPU 0; 10 attempts failed@$healthy"
	"RNDR nine failures@max@RNDR=failfirst:9@@0@$healthy; 9 attempts failed@$healthy"
	"RNDR ten failures@max@RNDR=failfirst:10@@1@FAULT: no value in 10 attempts on CPU 0; 10 attempts failed@$healthy"
	"RNDRRS 1023 failures@max@RNDRRS=failfirst:1023@@0@$healthy@$healthy; 1023 attempts failed"
	"RNDRRS 1024 failures@max@RNDRRS=failfirst:1024@@1@$healthy@FAULT: no value in 1024 attempts on CPU 0; 1024 attempts failed"
	"stuck constant@max@RNDR=stuck:0x0123456789abcdef@@1@FAULT: 0x0123456789abcdef in 2700 of 2700 values on CPU 0@$healthy"
	"all ones@max@RNDRRS=stuck:-1@@1@$healthy@FAULT: 0xffffffffffffffff in 2700 of 2700 values on CPU 0"
	"zero in 1% of reads@max@RNDRRS=zero100@@1@$healthy@FAULT: 0x0000000000000000 in 27 of 2700 values on CPU 0"
	"a value twice@max@RNDR=repeat:5:2@@0@$healthy@$healthy"
	"a value three times@max@RNDR=repeat:5:3@@1@FAULT: 0x0000000000000005 in 3 of 2700 values on CPU 0@$healthy"
	"refused though listed@max@RNDR=sigill@@1@FAULT: refused \(UNDEFINED\), though AT_HWCAP2 lists it, on CPU 0@$healthy"
	"probe: listed but refused@max@RNDR=sigill@-p@0@-@-"
	"probe: runs@max@@-p@0@-@-"
	"probe: absent@cortex-a57@@-p@1@-@-"
)
for entry in "${cases[@]}"; do
	IFS='@' read -r name cpu faults arguments status rndr rndrrs <<<"$entry"
	[[ $rndrrs == same ]] && rndrrs=$rndr
	rm -f "$work/gdb.sock"
	if [[ -n $faults ]]; then
		timeout 120 taskset -c 0 qemu-aarch64 -cpu "$cpu" -seed 1 -g "$work/gdb.sock" "$scan" $arguments \
			>"$work/out" 2>"$work/err" &
		program=$!
		for _ in $(seq 100); do [[ -S $work/gdb.sock ]] && break; sleep 0.05; done
		# shellcheck disable=SC2086
		python3 "$injector" "$work/gdb.sock" "$scan" $faults 2>"$work/injector"
		wait "$program"
		code=$?
	else
		timeout 120 qemu-aarch64 -cpu "$cpu" -seed 1 "$scan" $arguments >"$work/out" 2>"$work/err"
		code=$?
	fi
	ok=1
	[[ $code == "$status" ]] || ok=0
	if [[ $arguments == -p ]]; then
		want=
		((status == 1)) &&
			want="RNDR: absent: the processor refuses it (UNDEFINED), so there is no RNDR to check"
		[[ $(cat "$work/out") == "$want" ]] || ok=0
	else
		[[ $(wc -l <"$work/out") == 2 ]] &&
			grep -qxE "RNDR 64-bit: $rndr" <(sed -n 1p "$work/out") &&
			grep -qxE "RNDRRS 64-bit: $rndrrs" <(sed -n 2p "$work/out") || ok=0
	fi
	[[ -s $work/err ]] && ok=0
	if ((ok)); then
		echo "ok: $name: status $code"
	else
		echo "FAILED: $name: status $code (want $status); stdout, stderr, injector:"
		cat "$work/out" "$work/err" "$work/injector" 2>/dev/null
		failed=1
	fi
done
exit $failed
