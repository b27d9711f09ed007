#!/bin/bash
# The package as built, under a real systemd on a real kernel: installed
# with dpkg into a minimal Debian root with Prometheus's node exporter,
# which is booted as an initramfs under qemu-system-x86_64. In the guest
# both units' results are read from the journal and the exporter after
# boot; the check is started five times more by hand, as many as the
# default start limit allows; then the guest suspends to RAM, wakes by its
# RTC, and the results after the resume are read. qemu64 has neither RDRAND
# nor RDSEED: the check's unit is skipped, not failed, its gauge says there
# is no RDRAND, the scan's lines say absent, and no unit of the package is
# failed; max has both: the check is healthy and both units are inactive.
# Then the check meets the all-ones fault, simulated by the trace harness,
# and a run fails otherwise (its signal set-up, under a system call
# filter): each time the unit is failed and the gauge unhealthy, which
# reset-failed does not clear and the next good run does; a textfile that
# cannot be written changes no result. promtool runs the package's alert
# rules on each scrape. A sampling failure reaches the journal at error
# priority. A stop while a slow ExecCondition= runs keeps the fault's
# gauges. The guest boots with its clock 5 days behind, which is stepped to
# now before the end: no verdict of this boot may be stale, and the check's
# gauges, relabelled as an earlier boot's with the units masked, must be.
# The scan's sandbox, with the unit's exact settings and a probe for its
# program, reads no file that only root may, leaves nothing in /dev/shm and
# signals no process, directly or through a pipe's owner; the boot's unit
# writes its file without capabilities; the daily timer is enabled and
# active, and starts the scan at the period that a drop-in gives it.
# Without /dev/hwrng, systemd cannot start the scan; the drop-in that its
# unit names scans the instructions alone.
# Then the package is purged, which must leave no file of it, no
# gauge and no enablement link behind.
# usage: systemd-test.sh CPU DEB SIMULATE PROBE
set -euo pipefail
cpu=$1 deb=$2 simulate=$3 probe=$4
here=$(cd "$(dirname "$0")" && pwd)
promtool() { "$here/promtool" "$@"; }

skip() { echo "SKIP: $*"; exit 77; }
((EUID == 0)) || skip "installing into a Debian root with chroot needs root"
command -v qemu-system-x86_64 >/dev/null ||
	skip "qemu-system-x86_64 is not installed (Debian package qemu-system-x86)"
command -v cpio >/dev/null || skip "cpio is not installed (Debian package cpio)"
kernel=$("$here/vm/kernel" 2>&1) || skip "no kernel: $kernel"
tarball=$("$here/vm/systemd-root" 2>&1) || skip "no Debian root: $tarball"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
root=$work/root
mkdir "$root"
tar -C "$root" --numeric-owner -xpf "$tarball"
fail() { echo "$*"; exit 1; }
listing() {
	(cd "$root" && find . -path ./var/lib/dpkg -prune -o -path ./var/log -prune -o \
		-path ./var/cache -prune -o -path ./tmp -prune -o -print | LC_ALL=C sort)
}
# Node Feature Discovery's local source directory, as its DaemonSet makes it.
mkdir -p "$root/etc/kubernetes/node-feature-discovery/features.d"
listing >"$work/before"
cp "$deb" "$root/tmp/hwrng.deb"
chroot "$root" dpkg -i /tmp/hwrng.deb >"$work/dpkg.log" 2>&1 ||
	fail "dpkg -i failed: $(cat "$work/dpkg.log")"
rm "$root/tmp/hwrng.deb"
[[ -L $root/etc/systemd/system/multi-user.target.wants/hwrng-boot.service ]] ||
	fail "installing did not enable hwrng-boot.service for multi-user.target"
for unit in hwrng-check hwrng-scan; do
	for target in multi-user suspend hibernate hybrid-sleep suspend-then-hibernate; do
		[[ -L $root/etc/systemd/system/$target.target.wants/$unit.service ]] ||
			fail "installing did not enable $unit.service for $target.target"
	done
done
[[ -L $root/etc/systemd/system/timers.target.wants/hwrng-scan.timer ]] ||
	fail "installing did not enable hwrng-scan.timer for timers.target"
MANPATH=$root/usr/share/man SYSTEMD_LOG_COLOR=0 systemd-analyze verify --root="$root" \
	/lib/systemd/system/hwrng-check.service /lib/systemd/system/hwrng-scan.service \
	/lib/systemd/system/hwrng-boot.service /lib/systemd/system/hwrng-scan.timer \
	>"$work/verify" 2>&1 || true
[[ ! -s $work/verify ]] || fail "systemd-analyze verify: $(cat "$work/verify")"

# The guest's side: after the boot's runs, five more checks by hand,
# suspend, wake, and report.
cat >"$root/usr/local/sbin/hwrng-vm-test" <<'SCRIPT'
#!/bin/bash
exec >/dev/ttyS0 2>&1
lines() { journalctl -t "$1" -o cat --no-pager; }
state() {
	echo "$(systemctl show -p ActiveState --value "$1.service")" \
		"$(systemctl show -p Result --value "$1.service")"
}
report() {
	echo "@@hwrng check-$1 $(lines hwrng-check | wc -l) $(state hwrng-check)" \
		"$(lines hwrng-check | tail -1)"
	echo "@@hwrng scan-$1 $(lines hwrng-scan | wc -l) $(state hwrng-scan)"
	echo "@@hwrng failed-$1 $(systemctl list-units --state=failed --no-legend --plain \
		'hwrng*' | wc -l)"
}
# The node exporter as Prometheus scrapes it, through bash's /dev/tcp: the
# root has no HTTP client. Its units' states that are 1, the gauges, and
# whether the textfile collector could read them.
scrape() {
	(exec 3<>/dev/tcp/127.0.0.1/9100 && printf 'GET /metrics HTTP/1.0\r\n\r\n' >&3 &&
		cat <&3) 2>/dev/null
}
metrics() {
	local this
	this=$(tr -d - </proc/sys/kernel/random/boot_id)
	for i in $(seq 60); do
		scrape | grep -q '^node_textfile_scrape_error' && break
		sleep 1
	done
	echo "@@hwrng metrics-$1 $(scrape | tr -d '\r' | grep -E \
		'^(node_systemd_unit_state\{name="hwrng-(check|scan)\.service",.*\} 1$|hwrng_|node_textfile_scrape_error |node_exporter_build_info|node_uname_info)' |
		sed -E "s/boot_id=\"$this\"/boot_id=\"THIS\"/" |
		sed -E 's/(_timestamp_seconds|_duration_seconds) [0-9][0-9.e+]*$/\1 T/
			s/^(hwrng_scan_values_per_second\{.*\}) [0-9][0-9.e+]*$/\1 T/; s/^(node_exporter_build_info)\{.*\}/\1/
			s/^node_uname_info\{.*(machine="[^"]*").*\}/node_uname_info{\1}/' |
		LC_ALL=C sort | tr '\n' ' ')"
}
settled() {
	[ "$(lines hwrng-check | wc -l)" -ge "$1" ] && [ "$(lines hwrng-scan | wc -l)" -ge "$2" ] &&
		[ "$(systemctl show -p ActiveState --value hwrng-check.service)" != activating ] &&
		[ "$(systemctl show -p ActiveState --value hwrng-scan.service)" != activating ]
}
report boot
metrics boot
echo "@@hwrng features-boot $(grep -v '^#' /etc/kubernetes/node-feature-discovery/features.d/hwrng | tr '\n' ' ')"
lines hwrng-scan | sed 's/^/@@hwrng scan-line /'
for i in 1 2 3 4 5; do
	systemctl start hwrng-check.service
done
echo +5 >/sys/class/rtc/rtc0/wakealarm
systemctl start suspend.target
for i in $(seq 120); do
	settled 7 14 && break
	sleep 1
done
report resume
metrics resume
echo "@@hwrng resumes $(journalctl -k -o cat --no-pager | grep -c 'PM: suspend exit')"
echo "@@hwrng boot-unit $(state hwrng-boot) $(lines hwrng-boot | wc -l)"
echo "@@hwrng modules-load $(state systemd-modules-load)"
echo "@@hwrng timer $(systemctl is-enabled hwrng-scan.timer) $(systemctl is-active hwrng-scan.timer)" \
	"$(systemctl show -p Triggers --value hwrng-scan.timer)"
# The scan's sandbox as the unit sets it, with a probe in the program's
# place: what it read, left and signalled. systemd's log level is debug
# where PID 1 got the probe's signal.
level=$(systemctl show -p LogLevel --value)
mkdir -p /run/systemd/system/hwrng-scan.service.d
printf '[Service]\nExecStart=\nExecStart=/usr/local/bin/sandbox-probe /etc/hwrng-probe-secret\n' \
	>/run/systemd/system/hwrng-scan.service.d/probe.conf
systemctl daemon-reload
systemctl start hwrng-scan.service
sleep 1
uid=$(lines hwrng-scan | sed -n 's/^probe uid //p' | tail -1)
[ "$uid" -ge 61184 ] && [ "$uid" -le 65519 ] && uid=dynamic
echo "@@hwrng probe uid $uid;$(lines hwrng-scan | grep '^probe /\|^probe [a-z]' | grep -v '^probe uid' |
	sed 's/^probe //' | tail -5 | tr '\n' ';') shm [$(ls -A /dev/shm)]" \
	"log level $([ "$(systemctl show -p LogLevel --value)" = "$level" ] && echo kept ||
		echo "$level, now $(systemctl show -p LogLevel --value)")"
rm -r /run/systemd/system/hwrng-scan.service.d
systemctl daemon-reload
# The generator, on this kernel whose hw_random core is built in, leaves
# the unit as it is; in a mount namespace whose /sys/class/misc is empty,
# as on a kernel without the core, it gives the unit no standard input,
# unless the kernel has the core as a module.
generated() {
	rm -rf /run/hwrng-generated
	unshare --mount sh -c "mount -t tmpfs none /sys/class/misc && mkdir -p /lib/modules &&
		mount -t tmpfs none /lib/modules && mkdir /lib/modules/\$(uname -r) && $1 &&
		/lib/systemd/system-generators/hwrng-scan-generator /run/hwrng-generated" >/dev/null 2>&1
	echo "status $? $(cat /run/hwrng-generated/hwrng-scan.service.d/*.conf 2>/dev/null | tr '\n' ' ')"
}
echo "@@hwrng generator [$(cat /run/systemd/generator/hwrng-scan.service.d/*.conf 2>/dev/null)]" \
	"[$(generated :)] [$(generated "echo kernel/drivers/char/hw_random/rng-core.ko: >/lib/modules/\$(uname -r)/modules.dep")]"
generated : >/dev/null
# Without the node, systemd cannot open the scan's standard input, and
# the unit fails, its gauge step too; with the generator's drop-in, the
# scan judges the instructions.
rm /dev/hwrng
systemctl start hwrng-scan.service
echo "@@hwrng no-node $(state hwrng-scan) $(systemctl show -p ExecMainStatus --value hwrng-scan.service)" \
	"$(scrape | tr -d '\r' | grep '^hwrng_scan_judged ')"
systemctl reset-failed hwrng-scan.service
mkdir -p /run/systemd/system
cp -r /run/hwrng-generated/hwrng-scan.service.d /run/systemd/system/
systemctl daemon-reload
systemctl start hwrng-scan.service
echo "@@hwrng no-node-dropin $(state hwrng-scan) $(lines hwrng-scan | tail -7 | grep -c '^RD')"
rm -r /run/systemd/system/hwrng-scan.service.d
mknod -m 600 /dev/hwrng c 10 183
# The timer at a period of 5 s, by a drop-in as documented: it starts the
# scan, which judges the device again.
before=$(lines hwrng-scan | wc -l)
mkdir -p /run/systemd/system/hwrng-scan.timer.d
printf '[Timer]\nOnCalendar=\nOnCalendar=*:*:0/5\nRandomizedDelaySec=0\nAccuracySec=1s\n' \
	>/run/systemd/system/hwrng-scan.timer.d/often.conf
systemctl daemon-reload
systemctl restart hwrng-scan.timer
for i in $(seq 60); do
	[ "$(lines hwrng-scan | wc -l)" -ge $((before + 7)) ] && break
	sleep 1
done
systemctl stop hwrng-scan.timer
rm -r /run/systemd/system/hwrng-scan.timer.d
systemctl daemon-reload
for i in $(seq 60); do
	[ "$(systemctl show -p ActiveState --value hwrng-scan.service)" = inactive ] && break
	sleep 0.5
done
systemctl start hwrng-scan.timer
echo "@@hwrng timer-run $(($(lines hwrng-scan | wc -l) - before >= 7)) $(state hwrng-scan)"
echo "@@hwrng scan-line-timer $(lines hwrng-scan | tail -1)"
# One drop-in for every unit of the package moves the directories, as
# hwrng-metric(8) shows it.
mkdir -p /run/moved/gauges /run/moved/labels /run/systemd/system/hwrng-.service.d
printf '[Service]\nEnvironment=HWRNG_TEXTFILE_DIR=/run/moved/gauges\nEnvironment=HWRNG_FEATURES_DIR=/run/moved/labels\nReadWritePaths=-/run/moved/gauges\n' \
	>/run/systemd/system/hwrng-.service.d/directories.conf
systemctl daemon-reload
systemctl start hwrng-boot.service hwrng-scan.service
echo "@@hwrng moved $(cd /run/moved && find . -type f | LC_ALL=C sort | tr '\n' ' ')"
rm -r /run/systemd/system/hwrng-.service.d /run/moved
systemctl daemon-reload
# The fault itself: the check on a processor with the all-ones fault,
# simulated by the trace harness, which needs ptrace, past the condition.
mkdir -p /run/systemd/system/hwrng-check.service.d
printf '[Service]\nExecCondition=\nExecStart=\nExecStart=%s\nSystemCallFilter=\n' \
	"/usr/local/bin/simulate all-ones /usr/bin/hwrng-check" \
	>/run/systemd/system/hwrng-check.service.d/fault.conf
systemctl daemon-reload
systemctl start hwrng-check.service
echo "@@hwrng fault $(state hwrng-check) $(lines hwrng-check | tail -1)"
metrics fault
rm -r /run/systemd/system/hwrng-check.service.d
# A stop while the condition runs, before the program: the fault's gauges
# stand.
# A unit with a drop-in of its own, started and stopped while the process
# that PROPERTY names runs.
stop_while() {
	local unit=$1 property=$2 dropin=$3
	mkdir -p "/run/systemd/system/$unit.service.d"
	printf '[Service]\n%s\n' "$dropin" >"/run/systemd/system/$unit.service.d/stop.conf"
	systemctl daemon-reload
	systemctl start --no-block "$unit.service"
	for i in $(seq 50); do
		[ "$(systemctl show -p "$property" --value "$unit.service")" != 0 ] && break
		sleep 0.2
	done
	sleep 1
	systemctl stop "$unit.service"
}
stop_while hwrng-check ControlPID $'ExecCondition=\nExecCondition=/bin/sleep 120'
echo "@@hwrng condition-stopped $(state hwrng-check) $(lines hwrng-check | tail -1)"
metrics condition-stopped
rm -r /run/systemd/system/hwrng-check.service.d
# A run that fails otherwise: the program itself, whose signal set-up
# fails under a system call filter, past the condition.
mkdir -p /run/systemd/system/hwrng-check.service.d
printf '[Service]\nExecCondition=\nSystemCallFilter=~rt_sigaction\n' \
	>/run/systemd/system/hwrng-check.service.d/fail.conf
systemctl daemon-reload
systemctl start hwrng-check.service
echo "@@hwrng failing $(state hwrng-check) $(lines hwrng-check | tail -1)"
metrics failing
systemctl reset-failed hwrng-check.service
metrics reset
rm -r /run/systemd/system/hwrng-check.service.d
systemctl daemon-reload
systemctl start hwrng-check.service
metrics again
# A textfile that cannot be written changes no verdict.
dir=/var/lib/prometheus/node-exporter
mount --bind "$dir" "$dir" && mount -o remount,bind,ro "$dir"
systemctl start hwrng-check.service
echo "@@hwrng unwritable $(state hwrng-check) $(lines hwrng-check | tail -1)"
umount "$dir"
# The check, with its output in the journal and no condition.
printf '[Service]\nType=oneshot\nExecStart=/usr/bin/hwrng-check\nSyslogIdentifier=%s\n' \
	hwrng-priority >/run/systemd/system/hwrng-priority.service
systemctl daemon-reload
systemctl start hwrng-priority.service
for i in $(seq 20); do
	[ -n "$(lines hwrng-priority)" ] && break
	sleep 0.5
done
echo "@@hwrng priority $(journalctl -t hwrng-priority -o cat --no-pager --output-fields=PRIORITY \
	-o export | sed -n 's/^PRIORITY=//p') $(lines hwrng-priority)"
# A run stopped before its verdict: not failed, the gauges as they were.
stop_while hwrng-scan MainPID $'ExecStart=\nExecStart=/usr/bin/hwrng-scan -t 600 -m 16M'
echo "@@hwrng stopped $(state hwrng-scan) $(lines hwrng-scan | tail -1)"
# Its lines of what ran came before it died of the signal, under the unit's
# filter, which refuses the calls that send one.
echo "@@hwrng stopped-lines $(lines hwrng-scan | grep -c '; stopped early (SIGTERM) after [0-9]* s$')"
metrics stopped
rm -r /run/systemd/system/hwrng-scan.service.d
systemctl daemon-reload
# Boot does not wait for the units.
echo "@@hwrng ordering $(systemctl show -p After --value multi-user.target | tr ' ' '\n' |
	grep -cE '^hwrng-(check|scan)\.service$')"
# The guest booted with its clock 5 days behind, and every run so far is
# stamped so: stepped to now, as NTP would, the boot time that the exporter
# reports moves by as much, and no verdict of this boot may be stale. The
# step would elapse the daily timer, whose scan would race what is read
# here: it is stopped first.
systemctl stop hwrng-scan.timer
boot_time() { scrape | tr -d '\r' | sed -n 's/^node_boot_time_seconds //p'; }
echo "@@hwrng boot-time-before $(boot_time)"
date -s "@$(($(date +%s) + 432000))" >/dev/null
echo "@@hwrng boot-time-stepped $(boot_time)"
metrics stepped
# The gauges of an earlier boot, with the units masked: the check's, as the
# boot before this one would have left them.
systemctl mask hwrng-check.service hwrng-scan.service >/dev/null 2>&1
sed -i "s/boot_id=\"[0-9a-f]*\"/boot_id=\"00000000000000000000000000000000\"/" \
	/var/lib/prometheus/node-exporter/hwrng-check.prom
metrics earlier
systemctl unmask hwrng-check.service hwrng-scan.service >/dev/null 2>&1
# Removing the package leaves no failed unit behind.
mkdir -p /run/systemd/system/hwrng-check.service.d
printf '[Service]\nExecCondition=\nSystemCallFilter=~rt_sigaction\n' \
	>/run/systemd/system/hwrng-check.service.d/fail.conf
systemctl daemon-reload
systemctl start hwrng-check.service
rm -r /run/systemd/system/hwrng-check.service.d
dpkg --purge hwrng >/dev/null 2>&1
echo "@@hwrng purged $? $(systemctl list-units --all --state=failed --no-legend --plain \
	hwrng-check.service hwrng-scan.service | wc -l)"
echo "@@hwrng end"
systemctl --no-block poweroff
SCRIPT
chmod 755 "$root/usr/local/sbin/hwrng-vm-test"
cp "$simulate" "$root/usr/local/bin/simulate"
cp "$probe" "$root/usr/local/bin/sandbox-probe"
echo secret >"$root/etc/hwrng-probe-secret"
chmod 600 "$root/etc/hwrng-probe-secret"
# The harness finds the program's instructions with objdump, which the root
# lacks: it gets this machine's disassembly of the packaged program.
mkdir "$root/usr/local/share/hwrng-vm"
objdump -d -w "$root/usr/bin/hwrng-check" >"$root/usr/local/share/hwrng-vm/hwrng-check.objdump"
printf '#!/bin/sh\nexec cat "/usr/local/share/hwrng-vm/$(basename "$3").objdump"\n' \
	>"$root/usr/local/bin/objdump"
chmod 755 "$root/usr/local/bin/objdump"
cat >"$root/etc/systemd/system/hwrng-vm-test.service" <<'UNIT'
[Unit]
After=hwrng-check.service hwrng-scan.service
[Service]
Type=oneshot
ExecStart=/usr/local/sbin/hwrng-vm-test
UNIT
ln -s ../hwrng-vm-test.service "$root/etc/systemd/system/multi-user.target.wants/"
# A virtio-rng device, whose driver the root has no modules for: loaded
# with a static busybox before the units run, as udev would.
modules=$(dirname "$(dirname "$kernel")")/modules
busybox=$(command -v busybox || true)
[[ -f $modules/virtio-rng.ko && -n $busybox ]] || skip "no virtio-rng module or busybox"
mkdir "$root/usr/local/lib/hwrng-vm-modules"
cp "$modules"/*.ko "$busybox" "$root/usr/local/lib/hwrng-vm-modules/"
cat >"$root/etc/systemd/system/hwrng-vm-modules.service" <<'UNIT'
[Unit]
DefaultDependencies=no
Before=sysinit.target
[Service]
Type=oneshot
ExecStart=/bin/sh -c 'cd /usr/local/lib/hwrng-vm-modules && for m in virtio_ring virtio virtio_pci_legacy_dev virtio_pci_modern_dev virtio_pci virtio-rng; do ./busybox insmod $m.ko; done; for i in $(seq 50); do [ -c /dev/hwrng ] && break; sleep 0.1; done'
UNIT
mkdir -p "$root/etc/systemd/system/sysinit.target.wants"
ln -s ../hwrng-vm-modules.service "$root/etc/systemd/system/sysinit.target.wants/"
# Nothing else writes on the serial console.
ln -s /dev/null "$root/etc/systemd/system/serial-getty@ttyS0.service"
ln -s /dev/null "$root/etc/systemd/system/getty@tty1.service"
(cd "$root" && find . | LC_ALL=C sort | cpio -o -H newc --quiet) >"$work/initrd"

results=$(HWRNG_VM_MEMORY=1536 "$here/vm/boot" "$kernel" "$work/initrd" "$cpu" 450 \
	"quiet loglevel=0 systemd.show_status=false rdinit=/lib/systemd/systemd" \
	-global PIIX4_PM.disable_s3=0 -rtc "base=$(date -u -d '-5 days' +%Y-%m-%dT%H:%M:%S)" \
	-object rng-random,filename=/dev/urandom,id=rng0 -device virtio-rng-pci,rng=rng0) ||
	{ echo "$results"; exit 1; }
echo "$results"

if [[ $cpu == max ]]; then
	check_state="inactive success"
	check="$check_state Your RDRAND() does not have the AMD bug."
	scan_line="healthy: [0-9]+ values on CPU 0, none stuck"
	# Not a fault: the journal's default priority, info.
	priority="6 Your RDRAND() does not have the AMD bug."
else
	# Skipped by its condition, with the probe's line as the reason.
	check_state="inactive exec-condition"
	check="$check_state RDRAND: absent: the processor refuses it (#UD), so there is no RDRAND to check"
	scan_line="absent: the processor refuses it \(#UD\) on CPU 0, and CPUID does not list it; under the hypervisor TCGTCGTCGTCG"
	priority="3 Failed to sample your RDRAND()."
fi
version=$(dpkg-deb -f "$deb" Version)
build_info="hwrng_build_info{program=\"hwrng-check\",version=\"$version\"} 1 hwrng_build_info{program=\"hwrng-scan\",version=\"$version\"} 1 "
run_boot() { printf 'hwrng_%s_last_run_boot_info{boot_id="THIS"} 1 ' "$1"; }
unit() { echo "node_systemd_unit_state{name=\"hwrng-$1.service\",state=\"$2\",type=\"oneshot\"} 1"; }
if [[ $cpu == max ]]; then
	gauges_check="hwrng_check_healthy 1 hwrng_check_judged 1 $(run_boot check)hwrng_check_last_run_timestamp_seconds T hwrng_check_rdrand_absent 0"
else
	gauges_check="hwrng_check_judged 1 $(run_boot check)hwrng_check_last_run_timestamp_seconds T hwrng_check_rdrand_absent 1"
fi
# The scan's verdict per instruction and width, from its runtime directory.
[[ $cpu == max ]] && absent=0 || absent=1
per_instruction() {
	local pair
	for pair in RDRAND\ 16 RDRAND\ 32 RDRAND\ 64 RDSEED\ 16 RDSEED\ 32 RDSEED\ 64; do
		printf 'hwrng_scan_%s{instruction="%s",width="%s"} %s ' "$1" "${pair% *}" "${pair#* }" "$2"
	done
}
# The guest's virtio-rng device, which the unit reaches.
device_gauges='hwrng_scan_device_absent{device="virtio_rng.0"} 0 hwrng_scan_device_fault{device="virtio_rng.0"} 0 hwrng_scan_device_inconclusive{device="virtio_rng.0"} 0 hwrng_scan_device_unchecked{device="virtio_rng.0"} 0 '
gauges_scan="$(per_instruction absent $absent)$device_gauges$(per_instruction fault 0)hwrng_scan_healthy 1 $(per_instruction inconclusive 0)hwrng_scan_judged 1 $(run_boot scan)hwrng_scan_last_run_duration_seconds T hwrng_scan_last_run_timestamp_seconds T $(per_instruction values_per_second T)hwrng_scan_verdicts_readable 1"
unhealthy="hwrng_check_healthy 0 hwrng_check_judged 1 $(run_boot check)hwrng_check_last_run_timestamp_seconds T hwrng_check_rdrand_absent 0"
not_judged="hwrng_check_healthy 0 hwrng_check_judged 0 $(run_boot check)hwrng_check_last_run_timestamp_seconds T hwrng_check_rdrand_absent 0"
scraped() {
	echo "hwrng_boot_info{boot_id=\"THIS\"} 1 $build_info$1 $gauges_scan node_exporter_build_info 1 $(unit check "$2") $(unit scan inactive)" \
		"node_textfile_scrape_error 0 node_uname_info{machine=\"x86_64\"} 1 "
}
failed=0
expect() {
	local line
	line=$(grep "^$1 " <<<"$results" || true)
	[[ $line == "$1 $2" ]] || { echo "FAILED: want '$1 $2', got '$line'"; failed=1; }
}
expect check-boot "1 $check"
expect scan-boot "7 inactive success"
expect failed-boot 0
expect check-resume "7 $check"
expect scan-resume "14 inactive success"
expect failed-resume 0
expect resumes 1
expect priority "$priority"
expect metrics-boot "$(scraped "$gauges_check" inactive)"
expect metrics-resume "$(scraped "$gauges_check" inactive)"
expect fault "failed exit-code Your RDRAND() returns -1 every time, which means it has the AMD bug."
expect metrics-fault "$(scraped "$unhealthy" failed)"
expect failing "failed exit-code hwrng-check: cannot install its signal handlers: Operation not permitted"
expect metrics-failing "$(scraped "$not_judged" failed)"
expect metrics-reset "$(scraped "$not_judged" inactive)"
expect condition-stopped "inactive success hwrng-check: the run was stopped before the program started; the gauges keep the last verdict"
expect metrics-condition-stopped "$(scraped "$unhealthy" inactive)"
expect metrics-stepped "$(scraped "$gauges_check" inactive)"
# Masked, the units are not among the systemd collector's.
earlier=$(scraped "${gauges_check/boot_id=\"THIS\"/boot_id=\"00000000000000000000000000000000\"}" inactive)
earlier=${earlier/"$(unit check inactive) $(unit scan inactive) "/}
expect metrics-earlier "$earlier"
expect metrics-again "$(scraped "$gauges_check" inactive)"
expect stopped "inactive success hwrng-scan: the run was stopped before its verdict; the gauges keep the last verdict"
expect metrics-stopped "$(scraped "$gauges_check" inactive)"
expect stopped-lines 7
labels=
for pair in rdrand-16 rdrand-32 rdrand-64 rdseed-16 rdseed-32 rdseed-64; do
	[[ $cpu == max ]] && labels+="hwrng-$pair=healthy " || labels+="hwrng-$pair=absent "
done
expect features-boot "$labels"
expect ordering 0
expect purged "0 0"
expect unwritable "$check_state hwrng-metric: cannot write /var/lib/prometheus/node-exporter/hwrng-check.prom: Read-only file system, nor remove the last one: it stands"
expect boot-unit "inactive success 0"
expect modules-load "active success"
expect timer "enabled active hwrng-scan.service"
expect probe "uid dynamic;/etc/shadow: Permission denied;root's file: Permission denied;/dev/shm: written;kill: Operation not permitted;pipe's owner: armed and written; shm [] log level kept"
expect no-node "failed exit-code 208 hwrng_scan_judged 1"
expect no-node-dropin "inactive success 6"
expect generator "[] [status 0 [Service] StandardInput=null ] [status 0 ]"
expect timer-run "1 inactive success"

# The package's alert rules on what the exporter reported, held for 40
# minutes: promtool must find the fault alert where the check failed, and no
# alert where it did not, though the unit was reset in between.
runbook=https://example.invalid/hwrng/blob/main/docs/fleet.md
alerts() {
	local phase=$1 fault=$2 not_judged=$3 stale=$4 series=() name test=$work/alerts-$1.yml
	read -ra series <<<"$(sed -n "s/^metrics-$phase //p" <<<"$results")"
	{
		echo "rule_files: [$root/usr/share/hwrng/hwrng.rules.yml]"
		echo "tests:"
		echo "  - interval: 1m"
		echo "    input_series:"
		for ((i = 0; i + 1 < ${#series[@]}; i += 2)); do
			name=${series[i]}
			[[ $name == *\} ]] || name="$name{}"
			name=${name%\}}
			[[ $name == *\{ ]] || name="$name,"
			echo "      - series: '${name}instance=\"vm:9100\",job=\"node\"}'"
			echo "        values: '${series[i + 1]/T/1797931933}x40'"
		done
		echo "    alert_rule_test:"
		echo "      - {eval_time: 35m, alertname: HwrngVerdictMissing, exp_alerts: []}"
		echo "      - eval_time: 35m"
		echo "        alertname: HwrngFault"
		if [[ -z $fault ]]; then
			echo "        exp_alerts: []"
		else
			echo "        exp_alerts:"
			# The check judges RDRAND at 32 bits alone.
			echo "          - exp_labels: {severity: critical, instance: \"vm:9100\", job: node, program: $fault, instruction: RDRAND, width: \"32\"}"
			echo "            exp_annotations:"
			echo "              runbook_url: \"$runbook#hwrngfault\""
			echo "              summary: \"$fault failed on vm:9100: RDRAND 32-bit\""
			echo "              description: \"The processor's random number generator on vm:9100 has a fault. Read the verdict there with: journalctl -t $fault\""
		fi
		echo "      - eval_time: 35m"
		echo "        alertname: HwrngNotJudged"
		if [[ -z $not_judged ]]; then
			echo "        exp_alerts: []"
		else
			echo "        exp_alerts:"
			echo "          - exp_labels: {severity: warning, instance: \"vm:9100\", job: node, program: $not_judged}"
		fi
		echo "      - eval_time: 35m"
		echo "        alertname: HwrngVerdictStale"
		if [[ -z $stale ]]; then
			echo "        exp_alerts: []"
		else
			echo "        exp_alerts:"
			echo "          - exp_labels: {severity: warning, instance: \"vm:9100\", job: node, program: $stale, boot_id: \"00000000000000000000000000000000\"}"
			echo "            exp_annotations:"
			echo "              runbook_url: \"$runbook#hwrngverdictstale\""
			echo "              summary: \"The last verdict of $stale on vm:9100 is from an earlier boot\""
			echo "              description: \"$stale has not run on vm:9100 since it booted, so its gauges hold the verdict of an earlier boot (00000000000000000000000000000000). See systemctl status $stale.service there: the unit may be disabled or masked.\""
		fi
	} >"$test"
	sed -i '/exp_labels: {severity: warning, instance: "vm:9100", job: node, program: hwrng-check}$/{
		a\            exp_annotations:
		a\              runbook_url: "https://example.invalid/hwrng/blob/main/docs/fleet.md#hwrngnotjudged"
		a\              summary: "hwrng-check could not judge the processor on vm:9100"
		a\              description: "The last run of hwrng-check on vm:9100 came to no verdict: it could not run, or failed or was killed before its verdict. Read why there with: journalctl -t hwrng-check"
	}' "$test"
	promtool test rules "$test" >"$work/promtool" 2>&1 ||
		{ echo "FAILED: the alerts on the scrape $phase:"; cat "$work/promtool" "$test"; failed=1; }
}
if promtool --version >/dev/null 2>&1; then
	alerts boot "" "" ""
	alerts resume "" "" ""
	alerts fault hwrng-check "" ""
	alerts failing "" hwrng-check ""
	alerts reset "" hwrng-check ""
	alerts again "" "" ""
	alerts condition-stopped hwrng-check "" ""
	alerts stepped "" "" ""
	alerts earlier "" "" hwrng-check
else
	echo "promtool is not here (tests/install-deps takes it out of Debian's prometheus package): the alerts are not judged"
fi
# The step moved the exporter's boot time by as much as the clock.
before=$(sed -n 's/^boot-time-before //p' <<<"$results")
stepped=$(sed -n 's/^boot-time-stepped //p' <<<"$results")
awk -v b="$before" -v s="$stepped" 'BEGIN { d = s - b; exit !(b > 0 && d > 431000 && d < 433000) }' ||
	{ echo "FAILED: the clock's step moved node_boot_time_seconds from '$before' to '$stepped'"; failed=1; }
scan_lines=$(sed -n 's/^scan-line //p' <<<"$results")
# Where CPUID hides RDSEED, which runs, so does the kernel: a unit that can
# read /proc/cpuinfo says so.
hidden="; CPUID does not list it, but it runs; under the hypervisor TCGTCGTCGTCG; Linux does not list it either \(no rd(rand|seed) in /proc/cpuinfo\)"
pattern="^(RDRAND|RDSEED) (16|32|64)-bit: $scan_line($hidden)?(; [0-9]+ attempts? failed)?$"
[[ $(grep -cE "$pattern" <<<"$scan_lines") == 6 ]] &&
	[[ $(tail -n 1 <<<"$scan_lines") =~ ^/dev/hwrng:\ healthy:\ 3200\ 32-bit\ words\ from\ virtio_rng\.0,\ none\ stuck ]] ||
	{ echo "FAILED: the scan's lines at boot:"; echo "$scan_lines"; failed=1; }
# The timer's scan, after the node was made again.
[[ $(sed -n 's/^moved //p' <<<"$results") == "./gauges/hwrng-boot.prom ./gauges/hwrng-scan.prom ./labels/hwrng " ]] ||
	{ echo "FAILED: one drop-in moving the directories: $(grep '^moved' <<<"$results")"; failed=1; }
[[ $(sed -n 's/^scan-line-timer //p' <<<"$results") =~ ^/dev/hwrng:\ healthy:\ 3200\ 32-bit\ words\ from\ virtio_rng\.0,\ none\ stuck ]] ||
	{ echo "FAILED: the timer's scan: $(grep '^scan-line-timer' <<<"$results")"; failed=1; }

rm "$root/etc/systemd/system/multi-user.target.wants/hwrng-vm-test.service" \
	"$root/etc/systemd/system/hwrng-vm-test.service" "$root/usr/local/sbin/hwrng-vm-test" \
	"$root/usr/local/bin/simulate" "$root/usr/local/bin/objdump" \
	"$root/usr/local/bin/sandbox-probe" "$root/etc/hwrng-probe-secret" \
	"$root/etc/systemd/system/serial-getty@ttyS0.service" \
	"$root/etc/systemd/system/getty@tty1.service" \
	"$root/etc/systemd/system/sysinit.target.wants/hwrng-vm-modules.service" \
	"$root/etc/systemd/system/hwrng-vm-modules.service"
rmdir "$root/etc/systemd/system/sysinit.target.wants" 2>/dev/null || true
rm -r "$root/usr/local/lib/hwrng-vm-modules"
# Gauges as the units leave them, which purging must take too.
for program in hwrng-check hwrng-scan; do
	chroot "$root" env SERVICE_RESULT=success EXIT_CODE=exited EXIT_STATUS=0 \
		/usr/libexec/hwrng/hwrng-metric "$program" /var/lib/prometheus/node-exporter ||
		fail "hwrng-metric $program failed in the root"
done
# The root has no /proc for the boot's identity: the boot's file as its
# unit leaves it.
echo 'hwrng_boot_info{boot_id="0123456789abcdef0123456789abcdef"} 1' \
	>"$root/var/lib/prometheus/node-exporter/hwrng-boot.prom"
rm -r "$root/usr/local/share/hwrng-vm"
chroot "$root" dpkg --purge hwrng >"$work/dpkg.log" 2>&1 ||
	fail "dpkg --purge failed: $(cat "$work/dpkg.log")"
listing >"$work/after"
diff "$work/before" "$work/after" >"$work/left" ||
	{ echo "FAILED: purging left or took:"; cat "$work/left"; failed=1; }
exit $failed
