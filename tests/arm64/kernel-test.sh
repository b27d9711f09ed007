#!/bin/bash
# The arm64 scan on a real kernel: Debian's arm64 cloud kernel under
# qemu-system-aarch64 with four CPUs and a busybox initramfs that holds
# nothing else. max has FEAT_RNG: two healthy lines on CPUs 0-3, status 0,
# however the parent left SIGILL. cortex-a57 has none: the kernel's own
# SIGILL and hwcaps, two absent lines, status 0, and the probe's status 1.
# fault: max, with RNDRRS failing every read on CPUs 2 and 3, through the
# system's gdbstub while all four CPUs draw at once, and CPU 3 shown to be
# a Qualcomm Oryon core: the fault line names each CPU's core.
# usage: kernel-test.sh max|cortex-a57|fault SCAN LAUNCHER INJECTOR
set -euo pipefail
model=$1 scan=$2 launcher=$3 injector=$4
here=$(cd "$(dirname "$0")/.." && pwd)

export HWRNG_VM_ARCH=arm64
. "$here/vm/busybox-root.sh"
cp "$scan" "$root/hwrng/hwrng-scan"
cp "$launcher" "$root/hwrng/launcher"
cat >"$root/init" <<'INIT'
#!/bin/sh
/bin/busybox --install -s /bin
mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t devtmpfs dev /dev
midr=/sys/devices/system/cpu/cpu3/regs/identification/midr_el1
echo "@@hwrng midr $(cat /sys/devices/system/cpu/cpu0/regs/identification/midr_el1)"
if grep -q hwrng.oryon /proc/cmdline; then
	echo 0x00000000511f0010 >/tmp/oryon
	mount --bind /tmp/oryon $midr
fi
report() {
	echo "@@hwrng $1 $2 $(tr '\n' '|' </tmp/out)$(tr '\n' '|' </tmp/err | sed 's/^./ &/')"
}
for mode in plain sigill-blocked sigill-ignored sigill-pending reader-gone; do
	/hwrng/launcher $mode /hwrng/hwrng-scan >/tmp/out 2>/tmp/err
	report $mode $?
	grep -q hwrng.oryon /proc/cmdline && break
done
/hwrng/hwrng-scan -p >/tmp/out 2>/tmp/err
report probe $?
echo "@@hwrng end"
poweroff -f
INIT
pack_initrd

cpu=max,pauth-impdef=on
append="quiet loglevel=0 rdinit=/init"
if [[ $model == cortex-a57 ]]; then
	cpu=cortex-a57
elif [[ $model == fault ]]; then
	append="$append hwrng.oryon"
fi
if [[ $model == fault ]]; then
	socket=$work/gdb.sock
	HWRNG_VM_SMP=4 "$here/vm/boot" "$kernel" "$work/initrd" "$cpu" 240 "$append" \
		-S -gdb "unix:$socket,server=on,wait=off" >"$work/results" &
	guest=$!
	for _ in $(seq 100); do [[ -S $socket ]] && break; sleep 0.1; done
	python3 "$injector" "$socket" "$scan" --system --cpus 2,3 RNDRRS=never || true
	wait "$guest" || { cat "$work/results"; exit 1; }
	results=$(cat "$work/results")
else
	results=$(HWRNG_VM_SMP=4 "$here/vm/boot" "$kernel" "$work/initrd" "$cpu" 120 "$append") ||
		{ echo "$results"; exit 1; }
fi
echo "$results"

failed=0
expect() {
	local line
	line=$(grep "^$1 " <<<"$results" || true)
	[[ $line == "$1 $2" ]] || { echo "FAILED: want '$1 $2'"; echo "       got  '$line'"; failed=1; }
}
broken="hwrng-scan: cannot write its lines: Broken pipe|"
case $model in
max)
	healthy="RNDR 64-bit: healthy: 2700 values on each of CPUs 0-3, none stuck|RNDRRS 64-bit: healthy: 2700 values on each of CPUs 0-3, none stuck|"
	for mode in plain sigill-blocked sigill-ignored sigill-pending; do
		expect $mode "0 $healthy"
	done
	expect reader-gone "0  $broken"
	expect probe "0 "
	;;
cortex-a57)
	absent="absent: the processor refuses it (UNDEFINED) on CPUs 0-3, and AT_HWCAP2 does not list it|"
	for mode in plain sigill-blocked sigill-ignored sigill-pending; do
		expect $mode "0 RNDR 64-bit: $absent""RNDRRS 64-bit: $absent"
	done
	expect reader-gone "0  $broken"
	expect probe "1 RNDR: absent: the processor refuses it (UNDEFINED), so there is no RNDR to check|"
	;;
fault)
	midr=$(sed -n 's/^midr //p' <<<"$results")
	implementer=$(printf '0x%02x' $(((midr >> 24) & 0xff)))
	part=$(printf '0x%03x' $(((midr >> 4) & 0xfff)))
	expect plain "1 RNDR 64-bit: healthy: 2700 values on each of CPUs 0-3, none stuck|RNDRRS 64-bit: FAULT: no value in 1024 attempts on CPU 2 (MIDR implementer $implementer part $part); no value in 1024 attempts on CPU 3 (MIDR implementer 0x51 part 0x001); 2048 attempts failed|"
	expect probe "0 "
	;;
esac
exit $failed
