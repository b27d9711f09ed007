#!/bin/bash
# The programs as built, on a real Linux kernel: Debian's cloud kernel booted
# under qemu-system-x86_64 with a busybox initramfs that holds nothing else,
# as on a rescue system. Each program runs plainly, with SIGILL blocked or
# ignored by its parent, blocked with one pending, and with standard output
# a pipe whose reader has gone. qemu64 has neither RDRAND nor RDSEED:
# failure lines and status 1 for the sampler and the checker, six absent
# lines and status 0 for the scan; max has both: the healthy output and
# status 0.
# usage: kernel-test.sh CPU SAMPLE CHECK SCAN LAUNCHER
set -euo pipefail
cpu=$1 sample=$2 check=$3 scan=$4 launcher=$5
here=$(cd "$(dirname "$0")" && pwd)

. "$here/vm/busybox-root.sh"
cp "$sample" "$root/hwrng/hwrng-sample"
cp "$check" "$root/hwrng/hwrng-check"
cp "$scan" "$root/hwrng/hwrng-scan"
cp "$launcher" "$root/hwrng/launcher"
cat >"$root/init" <<'INIT'
#!/bin/sh
/bin/busybox --install -s /bin
mount -t proc proc /proc
mount -t devtmpfs dev /dev
hex() { od -An -tx1 -v "$1" | tr -d ' \n'; }
for program in hwrng-sample hwrng-check hwrng-scan; do
	for mode in plain sigill-blocked sigill-ignored sigill-pending reader-gone; do
		/hwrng/launcher $mode /hwrng/$program >/tmp/out 2>/tmp/err
		echo "@@hwrng $program $mode $? x$(hex /tmp/out) x$(hex /tmp/err)"
	done
done
echo "@@hwrng end"
poweroff -f
INIT
pack_initrd

results=$("$here/vm/boot" "$kernel" "$work/initrd" "$cpu" 120 \
	"quiet loglevel=0 rdinit=/init") || { echo "$results"; exit 1; }

unhex() { printf '%s' "${1#x}" | sed 's/../\\x&/g' | xargs -0 printf '%b'; }
failed=0
cases=0
while read -r program mode code out err; do
	[[ $program == end ]] && continue
	cases=$((cases + 1))
	out=$(unhex "$out"; echo .)
	out=${out%.}
	err=$(unhex "$err"; echo .)
	err=${err%.}
	want_out=
	if [[ $cpu == max ]]; then
		want_status=0
		[[ $program == hwrng-check ]] && want_out=$'Your RDRAND() does not have the AMD bug.\n'
		scan_line="healthy: [0-9]+ values on CPU 0, none stuck(; CPUID does not list it, but it runs; under the hypervisor TCGTCGTCGTCG; Linux does not list it either \\(no rd(rand|seed) in /proc/cpuinfo\\))?"
	else
		want_status=1
		want_out=$'RDRAND() = FAIL\n'
		[[ $program == hwrng-check ]] && want_out=$'Failed to sample your RDRAND().\n'
		scan_line="absent: the processor refuses it \\(#UD\\) on CPU 0, and CPUID does not list it; under the hypervisor TCGTCGTCGTCG"
	fi
	[[ $program == hwrng-scan ]] && want_status=0
	want_err=
	[[ $mode == reader-gone ]] && want_out=
	# The scan and the check say that their lines were lost; the sampler
	# is silent.
	[[ $mode == reader-gone && $program == hwrng-scan ]] &&
		want_err=$'hwrng-scan: cannot write its lines: Broken pipe\n'
	[[ $mode == reader-gone && $program == hwrng-check ]] &&
		want_err=$'hwrng-check: cannot write its line: Broken pipe\n'
	ok=1
	[[ $code == "$want_status" && $err == "$want_err" ]] || ok=0
	if [[ $cpu == max && $program == hwrng-sample && $mode != reader-gone ]]; then
		lines=$(printf '%s' "$out" | grep -c '^RDRAND() = 0x[0-9a-f]\{8\}$' || true)
		[[ $lines == 20 && $(printf '%s' "$out" | wc -l) == 20 ]] || ok=0
	elif [[ $program == hwrng-scan && $mode != reader-gone ]]; then
		lines=$(printf '%s' "$out" | grep -cE "^(RDRAND|RDSEED) (16|32|64)-bit: $scan_line(; [0-9]+ attempts? failed)?\$" || true)
		# Then the kernel's device: the guest has none.
		[[ $lines == 6 && $(printf '%s' "$out" | wc -l) == 7 ]] || ok=0
		printf '%s' "$out" | tail -n 1 |
			grep -qx '/dev/hwrng: absent: the kernel has no hardware random number generator' || ok=0
	else
		[[ $out == "$want_out" ]] || ok=0
	fi
	if ((ok)); then
		echo "ok: $program, $mode: status $code"
	else
		echo "FAILED: $program, $mode: status $code (want $want_status), stdout:"
		printf '%s' "$out"
		[[ -z $err ]] || printf 'stderr: %s\n' "$err"
		failed=1
	fi
done <<<"$results"
((cases == 15)) || { echo "the guest reported $cases cases, not 15"; failed=1; }
exit $failed
