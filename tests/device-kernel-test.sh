#!/bin/bash
# The scan's line for the kernel's hardware RNG, on a real kernel and a real
# driver: Debian's cloud kernel under qemu-system-x86_64 with a virtio-rng
# device whose host side reads a FIFO that this test feeds. Good random is
# healthy; all zeros and a constant word are stuck, a bit that is 0 in every
# byte is named; a FIFO that gives
# nothing is a FAULT once the 10 s have passed, also where the kernel's own
# reader holds the device, blocked; a short burst then nothing is judged on
# the words that came, or where that reader took them all and waits for
# more, is no data; a guest without the device has none. An unprivileged
# account reads the device where it is its standard input, as a unit's
# StandardInput=file:/dev/hwrng leaves it, and cannot open it otherwise.
# Beside another blocking reader of a slow device (about 12 kB/s, once that
# reader has drained what the FIFO held), the scan still has its words. A
# device unbound or removed, or replaced by another, while the scan reads
# it from a trickle is not judged.
# Then a TPM: Debian's generic kernel, whose TPM driver is a hardware RNG,
# with swtpm's TPM 2.0.
# usage: device-kernel-test.sh SCAN
set -euo pipefail
scan=$1
here=$(cd "$(dirname "$0")" && pwd)

. "$here/vm/busybox-root.sh"
modules=$(dirname "$(dirname "$kernel")")/modules
[[ -f $modules/virtio-rng.ko ]] || skip "no virtio-rng module beside $kernel"
cp "$scan" "$root/hwrng/hwrng-scan"
mkdir -p "$root/modules"
cp "$modules"/*.ko "$root/modules/"
cat >"$root/init" <<'INIT'
#!/bin/sh
/bin/busybox --install -s /bin
mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t devtmpfs dev /dev
for module in virtio_ring virtio virtio_pci_legacy_dev virtio_pci_modern_dev virtio_pci virtio-rng; do
	insmod /modules/$module.ko 2>/dev/null
done
for i in $(seq 50); do [ -c /dev/hwrng ] && break; sleep 0.1; done
sh "/cases/$hwrng_case" >/tmp/out 2>/tmp/err
echo "@@hwrng status $?"
echo "@@hwrng device $(tail -n 1 /tmp/out)"
echo "@@hwrng err $(cat /tmp/err)"
echo "@@hwrng end"
poweroff -f
INIT
# The account that an unprivileged unit's scan runs as.
mkdir -p "$root/etc" "$root/cases"
echo 'nobody:x:65534:65534:nobody:/:/bin/sh' >"$root/etc/passwd"
echo 'nogroup:x:65534:' >"$root/etc/group"

# name|what the FIFO gives|what the guest runs|the status and the device's
# line, an extended regular expression
cases=()
while IFS= read -r line; do
	cases+=("$line")
done <<'CASES'
good random|cat /dev/urandom|/hwrng/hwrng-scan|0 /dev/hwrng: healthy: 3200 32-bit words from virtio_rng\.0, none stuck; quality [0-9]+ per 1024 bits
unprivileged, the device as standard input|cat /dev/urandom|su -s /bin/sh nobody -c /hwrng/hwrng-scan </dev/hwrng|0 /dev/hwrng: healthy: 3200 32-bit words from virtio_rng\.0, none stuck; quality [0-9]+ per 1024 bits
unprivileged, standard input not the device|cat /dev/urandom|su -s /bin/sh nobody -c /hwrng/hwrng-scan </dev/null|0 /dev/hwrng: unchecked: cannot open it \(Permission denied\), so virtio_rng\.0 is not judged; quality [0-9]+ per 1024 bits
beside another reader, a slow device|python3 -c 'import os, time; exec("while True:\n os.write(1, os.urandom(64)); time.sleep(0.005)")' 2>/dev/null|cat /dev/hwrng >/dev/null & sleep 2; /hwrng/hwrng-scan|0 /dev/hwrng: healthy: 3200 32-bit words from virtio_rng\.0, none stuck; quality [0-9]+ per 1024 bits
all zeros|cat /dev/zero|/hwrng/hwrng-scan|1 /dev/hwrng: FAULT: 0x00000000 in 3200 of 3200 32-bit words from virtio_rng\.0; quality [0-9]+ per 1024 bits
a constant word|python3 -c 'import sys; sys.stdout.buffer.write(bytes.fromhex("efbeadde") * 1000000)'|/hwrng/hwrng-scan|1 /dev/hwrng: FAULT: 0xdeadbeef in 3200 of 3200 32-bit words from virtio_rng\.0; quality [0-9]+ per 1024 bits
bit 7 of every byte 0|python3 -c 'import os, sys; sys.stdout.buffer.write(bytes(b & 0x7f for b in os.urandom(4000000)))'|/hwrng/hwrng-scan|1 /dev/hwrng: FAULT: bit 7 is 0 in all 3200 values from virtio_rng\.0; quality [0-9]+ per 1024 bits
nothing|sleep 200|/hwrng/hwrng-scan|1 /dev/hwrng: FAULT: no data from virtio_rng\.0 in 10 s; quality [0-9]+ per 1024 bits
a burst, then nothing|head -c 8000 /dev/urandom; sleep 200|/hwrng/hwrng-scan|(0 /dev/hwrng: healthy: [0-9]+ 32-bit words from virtio_rng\.0, none stuck; only [0-9]+ in 10 s, too few to rule out a value stuck in 1% of draws|1 /dev/hwrng: FAULT: no data from virtio_rng\.0 in 10 s); quality [0-9]+ per 1024 bits
unbound while read|python3 -c 'import os, time; exec("while True:\n os.write(1, os.urandom(64)); time.sleep(0.5)")' 2>/dev/null|(sleep 1; echo virtio0 >/sys/bus/virtio/drivers/virtio_rng/unbind) & /hwrng/hwrng-scan|0 /dev/hwrng: unchecked: virtio_rng\.0 went away while it was read \(No such device\), so it is not judged; quality [0-9]+ per 1024 bits
removed while read|python3 -c 'import os, time; exec("while True:\n os.write(1, os.urandom(64)); time.sleep(0.5)")' 2>/dev/null|(sleep 1; rmmod virtio_rng) & /hwrng/hwrng-scan|0 /dev/hwrng: unchecked: virtio_rng\.0 went away while it was read \(No such device\), so it is not judged; quality [0-9]+ per 1024 bits
replaced while read|python3 -c 'import os, time; exec("while True:\n os.write(1, os.urandom(64)); time.sleep(0.5)")' 2>/dev/null|(sleep 1; echo virtio_rng.1 >/sys/class/misc/hw_random/rng_current) & /hwrng/hwrng-scan|0 /dev/hwrng: unchecked: the kernel changed from virtio_rng\.0 to virtio_rng\.1 while it was read, so neither is judged; quality [0-9]+ per 1024 bits; the kernel also has virtio_rng\.1
no device|none|/hwrng/hwrng-scan|0 /dev/hwrng: absent: the kernel has no hardware random number generator
CASES
for i in "${!cases[@]}"; do
	IFS='|' read -r _ _ run _ <<<"${cases[i]}"
	echo "$run" >"$root/cases/$i"
done
pack_initrd

failed=0
for i in "${!cases[@]}"; do
	IFS='|' read -r name feed _ want <<<"${cases[i]}"
	fifo=$work/fifo
	rm -f "$fifo"
	mkfifo "$fifo"
	device=(-object "rng-random,filename=$fifo,id=rng0" -device virtio-rng-pci,rng=rng0)
	# A case that names virtio_rng.1 has a second device, fed from
	# /dev/urandom.
	IFS='|' read -r _ _ run _ <<<"${cases[i]}"
	[[ $run != *virtio_rng.1* ]] ||
		device+=(-object rng-random,filename=/dev/urandom,id=rng1 -device virtio-rng-pci,rng=rng1)
	if [[ $feed == none ]]; then
		device=()
		sleep 0 >"$fifo" &
	else
		bash -c "$feed" >"$fifo" &
	fi
	feeder=$!
	results=$("$here/vm/boot" "$kernel" "$work/initrd" max 120 \
		"quiet loglevel=0 rdinit=/init hwrng_case=$i" "${device[@]}") || { echo "$results"; failed=1; }
	kill "$feeder" 2>/dev/null || true
	wait "$feeder" 2>/dev/null || true
	got_status=$(sed -n 's/^status //p' <<<"$results")
	got_line=$(sed -n 's/^device //p' <<<"$results")
	if [[ "$got_status $got_line" =~ ^$want$ ]]; then
		echo "ok: $name: $got_status $got_line"
	else
		echo "FAILED: $name: $got_status $got_line (want $want)"
		echo "$results"
		failed=1
	fi
done

# The TPM, where swtpm is installed: healthy, or healthy on fewer words
# where the emulated TPM is slow.
tpm_kernel=$(HWRNG_VM_FLAVOUR=amd64 "$here/vm/kernel" 2>&1) || tpm_kernel=
if command -v swtpm >/dev/null && [[ -n $tpm_kernel ]]; then
	mkdir "$work/tpm"
	swtpm socket --tpm2 --tpmstate "dir=$work/tpm" --ctrl "type=unixio,path=$work/tpm/sock" \
		--flags startup-clear &
	tpm=$!
	for _ in $(seq 50); do [[ -S $work/tpm/sock ]] && break; sleep 0.1; done
	results=$("$here/vm/boot" "$tpm_kernel" "$work/initrd" max 180 \
		"quiet loglevel=0 rdinit=/init hwrng_case=0" \
		-chardev "socket,id=chrtpm,path=$work/tpm/sock" -tpmdev emulator,id=tpm0,chardev=chrtpm \
		-device tpm-tis,tpmdev=tpm0) || { echo "$results"; failed=1; }
	kill "$tpm" 2>/dev/null || true
	wait "$tpm" 2>/dev/null || true
	got="$(sed -n 's/^status //p' <<<"$results") $(sed -n 's/^device //p' <<<"$results")"
	if [[ $got =~ ^0\ /dev/hwrng:\ healthy:\ [0-9]+\ 32-bit\ words\ from\ tpm-rng-0,\ none\ stuck ]]; then
		echo "ok: a TPM: $got"
	else
		echo "FAILED: a TPM: $got"
		echo "$results"
		failed=1
	fi
else
	echo "no TPM case: swtpm or Debian's generic kernel is missing"
fi
exit $failed
