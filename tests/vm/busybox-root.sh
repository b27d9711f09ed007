# Sourced by the tests that boot a real kernel from a busybox initramfs:
# skips the test, saying why, where qemu-system-x86_64 (for another
# HWRNG_VM_ARCH, its qemu-system), a static busybox of the guest's architecture,
# cpio or the kernel cannot be had; else sets kernel, work (removed on exit)
# and root, a tree with busybox and the folders /init needs, and
# pack_initrd, which makes $work/initrd of it.
# usage: here=DIR; . "$here/vm/busybox-root.sh"
skip() { echo "SKIP: $*"; exit 77; }
if [[ ${HWRNG_VM_ARCH:-amd64} == amd64 ]]; then
	command -v qemu-system-x86_64 >/dev/null ||
		skip "qemu-system-x86_64 is not installed (Debian package qemu-system-x86)"
	busybox=$(command -v busybox || true)
	[[ -n $busybox ]] && ! readelf -l "$busybox" | grep -q 'program interpreter' ||
		skip "no static busybox (Debian package busybox-static)"
else
	case $HWRNG_VM_ARCH in
	arm64) qemu=qemu-system-aarch64 package=qemu-system-arm ;;
	ppc64el) qemu=qemu-system-ppc64 package=qemu-system-ppc ;;
	s390x) qemu=qemu-system-s390x package=qemu-system-misc ;;
	riscv64) qemu=qemu-system-riscv64 package=qemu-system-misc ;;
	esac
	command -v "$qemu" >/dev/null || skip "$qemu is not installed (Debian package $package)"
	busybox=$("$here/vm/foreign-busybox" 2>&1) || skip "no static busybox: $busybox"
fi
command -v cpio >/dev/null || skip "cpio is not installed (Debian package cpio)"
kernel=$("$here/vm/kernel" 2>&1) || skip "no kernel: $kernel"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
root=$work/root
mkdir -p "$root/bin" "$root/hwrng" "$root/proc" "$root/sys" "$root/tmp" "$root/dev"
cp "$busybox" "$root/bin/busybox"
ln -s busybox "$root/bin/sh"
pack_initrd() {
	chmod +x "$root/init"
	(cd "$root" && find . | LC_ALL=C sort | cpio -o -H newc --quiet) | gzip -1 >"$work/initrd"
}
