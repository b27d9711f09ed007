#!/bin/bash
# The scan of another architecture on a real kernel: Debian's kernel for it
# under its qemu-system with four CPUs and a busybox initramfs that holds
# nothing else. The scan runs plainly, with SIGILL blocked, ignored or
# pending from its parent, and with its reader gone, then the probe. CASES,
# one file per architecture, names the processor models and the lines and
# statuses that each must give. A model named fault boots with QEMU's
# gdbstub, through which inject.py plays the faults that CASES names while
# every CPU draws at once; its command line asks the guest to show CPU 3 as
# a Qualcomm Oryon core, where Linux shows arm64's MIDR.
# usage: kernel-test.sh CASES MODEL SCAN LAUNCHER INJECTOR
set -euo pipefail
cases_file=$1 model=$2 scan=$3 launcher=$4 injector=$5
here=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=/dev/null
. "$cases_file"

export HWRNG_VM_ARCH=$vm_arch
. "$here/vm/busybox-root.sh"
! declare -F kernel_setup >/dev/null || kernel_setup
cp "$scan" "$root/hwrng/hwrng-scan"
cp "$launcher" "$root/hwrng/launcher"
cat >"$root/init" <<'INIT'
#!/bin/sh
/bin/busybox --install -s /bin
mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t devtmpfs dev /dev
midr=/sys/devices/system/cpu/cpu3/regs/identification/midr_el1
[ -f $midr ] && echo "@@hwrng midr $(cat /sys/devices/system/cpu/cpu0/regs/identification/midr_el1)"
if grep -q hwrng.oryon /proc/cmdline; then
	echo 0x00000000511f0010 >/tmp/oryon
	mount --bind /tmp/oryon $midr
fi
# The kernel's device has a line of its own after the pairs'.
report() {
	echo "@@hwrng $1 $2 $(grep -v '^/dev/hwrng: ' /tmp/out | tr '\n' '|')$(tr '\n' '|' </tmp/err | sed 's/^./ &/')"
	grep '^/dev/hwrng: ' /tmp/out | sed "s/^/@@hwrng device-$1 /"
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

cpu=$(kernel_cpu "$model")
append="quiet loglevel=0 rdinit=/init"
if [[ $model == fault ]]; then
	socket=$work/gdb.sock
	HWRNG_VM_SMP=4 "$here/vm/boot" "$kernel" "$work/initrd" "$cpu" 240 "$append hwrng.oryon" \
		-S -gdb "unix:$socket,server=on,wait=off" >"$work/results" &
	guest=$!
	for _ in $(seq 100); do [[ -S $socket ]] && break; sleep 0.1; done
	# shellcheck disable=SC2086
	python3 "$injector" "$socket" "$scan" --system $kernel_faults || true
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
kernel_expect "$model"
# Whatever device the machine's kernel has, it is judged, and judged
# healthy: QEMU's devices and the CPU's TRNG are sound.
device=$(grep '^device-plain ' <<<"$results" || true)
[[ $device =~ ^device-plain\ /dev/hwrng:\ (healthy|absent): ]] ||
	{ echo "FAILED: the device's line: '$device'"; failed=1; }
exit $failed
