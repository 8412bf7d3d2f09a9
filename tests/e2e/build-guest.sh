#!/usr/bin/env bash
# Builds the end-to-end guest from Debian packages only: the kernel package
# unpacked with dpkg-deb -x (never installed), busybox-static, the usbip
# tools, and the project's programs with the shared objects they load.
#   build-guest.sh BUILD-DIR WORK-DIR
# Leaves WORK-DIR/vmlinux (the kernel's uncompressed image, which boots
# through its PVH entry and skips the slow decompressor under TCG) and
# WORK-DIR/initramfs.gz.
set -euo pipefail
BUILD=$(cd "$1" && pwd); WORK=$2
HERE=$(cd "$(dirname "$0")" && pwd)
mkdir -p "$WORK/debs"
WORK=$(cd "$WORK" && pwd)
cd "$WORK"
fail() { echo "build-guest: $*" >&2; exit 1; }

# The kernel that linux-image-amd64 names today.
kernel_package() {
	apt-cache depends linux-image-amd64 2>/dev/null | sed -n 's/.*Depends: \(linux-image-[0-9][^ ]*\).*/\1/p' | head -n1
}
KPKG=$(kernel_package)
if [ -z "$KPKG" ]; then
	sudo_cmd=""; [ "$(id -u)" -ne 0 ] && sudo_cmd=sudo
	$sudo_cmd apt-get update -qq || true
	KPKG=$(kernel_package)
fi
[ -n "$KPKG" ] || fail "apt-cache names no kernel package for linux-image-amd64 (run apt-get update)"
KV=${KPKG#linux-image-}
# Packages fetched into debs/. As root, apt hands the download to its
# unprivileged _apt user, who cannot write this folder: apt then downloads as
# root anyway, warning "Download is performed unsandboxed as root" for each
# file. Saying so up front (the sandbox user is root) gives the same download
# without the warnings.
download() {
	local sandbox=()
	[ "$(id -u)" -eq 0 ] && sandbox=(-o APT::Sandbox::User=root)
	(cd debs && apt-get download -q "${sandbox[@]}" "$@" >/dev/null)
}
if [ ! -f kernel/boot/vmlinuz-$KV ]; then
	download "$KPKG" || fail "apt-get download $KPKG failed"
	rm -rf kernel && dpkg-deb -x debs/${KPKG}_*.deb kernel
fi
if [ ! -x bb/bin/busybox ]; then
	download busybox-static || fail "apt-get download busybox-static failed"
	dpkg-deb -x debs/busybox-static_*.deb bb
fi
if [ ! -x usbip/usr/sbin/usbipd ]; then
	download usbip libwrap0 || fail "apt-get download usbip libwrap0 failed"
	for d in debs/usbip_*.deb debs/libwrap0_*.deb; do dpkg-deb -x $d usbip; done
fi
if [ ! -f vmlinux ] || [ kernel/boot/vmlinuz-$KV -nt vmlinux ]; then
	python3 "$HERE/extract-vmlinux.py" kernel/boot/vmlinuz-$KV vmlinux.tmp && mv vmlinux.tmp vmlinux
fi

R=rootfs
rm -rf $R
mkdir -p $R/bin $R/sbin $R/usr/bin $R/usr/sbin $R/lib/modules $R/lib64 $R/lib/x86_64-linux-gnu $R/e2e \
	$R/proc $R/sys $R/dev $R/tmp
cp bb/bin/busybox $R/bin/
for a in $(bb/bin/busybox --list-full); do
	case $a in */busybox|*/init|*/linuxrc|*/modprobe|*/depmod) continue;; esac
	ln -sf /bin/busybox $R/$a
done
K=kernel/lib/modules/$KV/kernel
for m in drivers/usb/common/usb-common drivers/usb/core/usbcore drivers/usb/gadget/udc/udc-core \
	drivers/usb/gadget/udc/dummy_hcd fs/configfs/configfs drivers/usb/gadget/libcomposite \
	drivers/usb/gadget/function/usb_f_fs drivers/scsi/scsi_common drivers/scsi/scsi_mod \
	crypto/crct10dif_common lib/crc-t10dif lib/crc64 lib/crc64-rocksoft block/t10-pi \
	drivers/scsi/sd_mod drivers/scsi/sg drivers/usb/storage/usb-storage \
	drivers/usb/usbip/usbip-core drivers/usb/usbip/usbip-host drivers/usb/usbip/vhci-hcd drivers/usb/mon/usbmon \
	drivers/net/ethernet/intel/e1000/e1000; do
	if [ -f $K/$m.ko ]; then cp $K/$m.ko $R/lib/modules/
	elif [ -f $K/$m.ko.xz ]; then xz -dc $K/$m.ko.xz > $R/lib/modules/$(basename $m).ko
	else fail "the kernel package has no module $m"; fi
done

# The project's programs and every shared object they load.
progs=()
for p in tests/e2e/pelkusb_gadget tests/e2e/pelkusb_e2e_raw tests/e2e/pelkusb_e2e_lib tests/e2e/pelkusb_e2e_usbmon tools/pelkusb/pelkusb \
	tests/win32/usbscan/pelkusb_device_host; do
	[ -x "$BUILD/$p" ] || fail "$BUILD/$p is not built"
	cp "$BUILD/$p" $R/bin/
	progs+=("$BUILD/$p")
done
cp usbip/usr/sbin/usbip usbip/usr/sbin/usbipd $R/sbin/
progs+=(usbip/usr/sbin/usbip usbip/usr/sbin/usbipd)
for l in $(LD_LIBRARY_PATH=$WORK/usbip/usr/lib/x86_64-linux-gnu ldd "${progs[@]}" | awk '/=> \//{print $3}' | sort -u); do
	cp -L $l $R/lib/x86_64-linux-gnu/
done
cp -L /lib64/ld-linux-x86-64.so.2 $R/lib64/
cp "$HERE/guest/init" $R/init && chmod 755 $R/init
cp "$HERE"/guest/*.json $R/e2e/
(cd $R && find . | ../bb/bin/busybox cpio -o -H newc 2>/dev/null) | gzip -1 > initramfs.gz
echo "build-guest: $KPKG, $(du -h initramfs.gz | cut -f1) initramfs"
