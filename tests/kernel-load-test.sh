#!/bin/bash
# hwrng-scan -t on a real kernel whose two CPUs are SMT siblings (QEMU shows
# them to Linux as an Intel processor's), so that a
# thread streams through memory beside each drawing thread: plainly, in a
# cgroup whose memory.max is far below half of the free memory, and under an
# RLIMIT_AS as small. Each must end with its lines and status 0, neither
# killed by the OOM killer nor short of memory for its buffers.
# usage: kernel-load-test.sh SCAN
set -euo pipefail
scan=$1
here=$(cd "$(dirname "$0")" && pwd)

. "$here/vm/busybox-root.sh"
cp "$scan" "$root/hwrng/hwrng-scan"
cat >"$root/init" <<'INIT'
#!/bin/sh
/bin/busybox --install -s /bin
mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t devtmpfs dev /dev
mount -t cgroup2 cgroup /sys/fs/cgroup
echo "@@hwrng siblings $(cat /sys/devices/system/cpu/cpu0/topology/thread_siblings_list)"
echo "@@hwrng free $(awk '/MemFree/ { print $2 }' /proc/meminfo)"
echo +memory >/sys/fs/cgroup/cgroup.subtree_control
mkdir /sys/fs/cgroup/small
echo 64M >/sys/fs/cgroup/small/memory.max
echo "@@hwrng limit $(cat /sys/fs/cgroup/small/memory.max)"
report() {
	echo "@@hwrng $1 $2 $(grep -cE '^(RDRAND|RDSEED) (16|32|64)-bit: healthy: ' /tmp/out)" \
		"$(tr '\n' '|' </tmp/err)"
}
/hwrng/hwrng-scan -t 2 >/tmp/out 2>/tmp/err
report plain $?
sh -c 'echo $$ >/sys/fs/cgroup/small/cgroup.procs && exec /hwrng/hwrng-scan -t 4' >/tmp/out 2>/tmp/err
report cgroup $?
sh -c 'ulimit -v 150000 && exec /hwrng/hwrng-scan -t 2' >/tmp/out 2>/tmp/err
report rlimit $?
echo "@@hwrng end"
poweroff -f
INIT
pack_initrd

results=$(HWRNG_VM_SMP=2,sockets=1,cores=1,threads=2 "$here/vm/boot" "$kernel" "$work/initrd" \
	max,vendor=GenuineIntel 180 "quiet loglevel=0 rdinit=/init") || { echo "$results"; exit 1; }
echo "$results"
failed=0
expect() {
	local line
	line=$(grep "^$1 " <<<"$results" || true)
	[[ $line == "$1 $2" ]] || { echo "FAILED: want '$1 $2', got '$line'"; failed=1; }
}
expect siblings 0-1
expect limit 67108864
expect plain "0 6 "
expect cgroup "0 6 "
expect rlimit "0 6 "
exit $failed
