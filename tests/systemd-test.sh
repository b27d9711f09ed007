#!/bin/bash
# The package as built, under a real systemd on a real kernel: installed
# with dpkg into a minimal Debian root, which is booted as an initramfs
# under qemu-system-x86_64. In the guest the unit's verdict is read from the
# journal after boot, then the guest suspends to RAM, wakes by its RTC, and
# the verdict after the resume is read. qemu64 has no RDRAND: both verdicts
# are the sampling failure and the unit is failed; max has it: both are
# healthy and the unit inactive. Then the package is purged, which must
# leave no file of it and no enablement link behind.
# usage: systemd-test.sh CPU DEB
set -euo pipefail
cpu=$1 deb=$2
here=$(cd "$(dirname "$0")" && pwd)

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
listing >"$work/before"
cp "$deb" "$root/tmp/hwrng.deb"
chroot "$root" dpkg -i /tmp/hwrng.deb >"$work/dpkg.log" 2>&1 ||
	fail "dpkg -i failed: $(cat "$work/dpkg.log")"
rm "$root/tmp/hwrng.deb"
for target in multi-user suspend hibernate hybrid-sleep suspend-then-hibernate; do
	[[ -L $root/etc/systemd/system/$target.target.wants/hwrng-check.service ]] ||
		fail "installing did not enable the unit for $target.target"
done
MANPATH=$root/usr/share/man SYSTEMD_LOG_COLOR=0 systemd-analyze verify --root="$root" \
	/lib/systemd/system/hwrng-check.service >"$work/verify" 2>&1 || true
[[ ! -s $work/verify ]] || fail "systemd-analyze verify: $(cat "$work/verify")"

# The guest's side: after the boot's check, suspend, wake, and report.
cat >"$root/usr/local/sbin/hwrng-vm-test" <<'SCRIPT'
#!/bin/sh
exec >/dev/ttyS0 2>&1
verdicts() { journalctl -t hwrng-check -o cat --no-pager; }
state() {
	echo "$(systemctl show -p ActiveState --value hwrng-check.service)" \
		"$(systemctl show -p Result --value hwrng-check.service)"
}
report() { echo "@@hwrng $1 $(verdicts | wc -l) $(state) $(verdicts | tail -1)"; }
report boot
echo +5 >/sys/class/rtc/rtc0/wakealarm
systemctl start suspend.target
for i in $(seq 120); do
	[ "$(verdicts | wc -l)" -ge 2 ] && [ "$(systemctl show -p ActiveState --value \
		hwrng-check.service)" != activating ] && break
	sleep 1
done
report resume
echo "@@hwrng resumes $(journalctl -k -o cat --no-pager | grep -c 'PM: suspend exit')"
echo "@@hwrng end"
systemctl --no-block poweroff
SCRIPT
chmod 755 "$root/usr/local/sbin/hwrng-vm-test"
cat >"$root/etc/systemd/system/hwrng-vm-test.service" <<'UNIT'
[Unit]
After=hwrng-check.service
[Service]
Type=oneshot
ExecStart=/usr/local/sbin/hwrng-vm-test
UNIT
ln -s ../hwrng-vm-test.service "$root/etc/systemd/system/multi-user.target.wants/"
# Nothing else writes on the serial console.
ln -s /dev/null "$root/etc/systemd/system/serial-getty@ttyS0.service"
ln -s /dev/null "$root/etc/systemd/system/getty@tty1.service"
(cd "$root" && find . | LC_ALL=C sort | cpio -o -H newc --quiet) >"$work/initrd"

results=$(HWRNG_VM_MEMORY=1536 "$here/vm/boot" "$kernel" "$work/initrd" "$cpu" 300 \
	"quiet loglevel=0 systemd.show_status=false rdinit=/lib/systemd/systemd" \
	-global PIIX4_PM.disable_s3=0) || { echo "$results"; exit 1; }
echo "$results"

if [[ $cpu == max ]]; then
	verdict="Your RDRAND() does not have the AMD bug."
	state="inactive success"
else
	verdict="Failed to sample your RDRAND()."
	state="failed exit-code"
fi
failed=0
expect() {
	local line
	line=$(grep "^$1 " <<<"$results" || true)
	[[ $line == "$1 $2" ]] || { echo "FAILED: want '$1 $2', got '$line'"; failed=1; }
}
expect boot "1 $state $verdict"
expect resume "2 $state $verdict"
expect resumes 1

rm "$root/etc/systemd/system/multi-user.target.wants/hwrng-vm-test.service" \
	"$root/etc/systemd/system/hwrng-vm-test.service" "$root/usr/local/sbin/hwrng-vm-test" \
	"$root/etc/systemd/system/serial-getty@ttyS0.service" \
	"$root/etc/systemd/system/getty@tty1.service"
chroot "$root" dpkg --purge hwrng >"$work/dpkg.log" 2>&1 ||
	fail "dpkg --purge failed: $(cat "$work/dpkg.log")"
listing >"$work/after"
diff "$work/before" "$work/after" >"$work/left" ||
	{ echo "FAILED: purging left or took:"; cat "$work/left"; failed=1; }
exit $failed
