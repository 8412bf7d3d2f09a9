#!/usr/bin/env bash
# The real-kernel end-to-end stage, by hand or from scripts/test.sh:
#   bash tests/e2e/run.sh [BUILD-DIR]        (default: build-e2e)
# Installs what it needs (QEMU, busybox-static, libusb headers), builds the
# Linux library with the Linux backend, the pelkusb tool, the USB gadget and
# the guest programs, builds the guest from Debian packages, and boots it
# under QEMU (TCG) once per plan: the device on dummy_hcd, and the same
# device over USB/IP inside the guest. Each boot prints one E2E-RESULT line
# on its serial console; every step in it must say PASS. A boot that never
# reports, or a missing package, fails the stage. PELKUSB_E2E_PLANS="direct"
# boots only the plans it names.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
BUILD=${1:-$ROOT/build-e2e}
WORK=$BUILD/e2e-guest
BOOT_TIMEOUT=${PELKUSB_E2E_BOOT_TIMEOUT:-600}
cd "$ROOT"

bash scripts/deps.sh
bash scripts/deps.sh qemu-system-x86 busybox-static libusb-1.0-0-dev xz-utils python3 pkg-config
command -v qemu-system-x86_64 >/dev/null || { echo "e2e: qemu-system-x86_64 is missing"; exit 1; }

# The library's checks run on both roads (PELKUSB_E2E_LIB=none leaves only
# the gadget and the plain SG_IO / libusb loops, for a look at the kernel's
# side alone).
lib=${PELKUSB_E2E_LIB:-drive,scanner}
backend=linux

echo "== e2e: build ($BUILD, backend $backend)"
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPELKUSB_BACKEND=$backend >/dev/null
cmake --build "$BUILD" -j"$(nproc)" --target pelkusb pelkusb_cli pelkusb_gadget pelkusb_e2e_raw pelkusb_e2e_lib pelkusb_e2e_usbmon \
  pelkusb_device_host

echo "== e2e: guest"
bash tests/e2e/build-guest.sh "$BUILD" "$WORK"

boot() { # plan
  local log=$WORK/boot-$1.log
  timeout "$BOOT_TIMEOUT" qemu-system-x86_64 -accel tcg -cpu max -m 1024 -smp 1 -nographic -nodefaults \
    -no-reboot -serial stdio -kernel "$WORK/vmlinux" -initrd "$WORK/initramfs.gz" \
    -append "console=ttyS0 loglevel=4 panic=-1 e2e.plan=$1 e2e.lib=$lib" </dev/null >"$log" 2>&1 || true
}
plans=(${PELKUSB_E2E_PLANS:-direct usbip})
echo "== e2e: ${#plans[@]} boots (${plans[*]}); logs in $WORK"
start=$(date +%s)
for p in "${plans[@]}"; do boot "$p" & done
wait
failed=0
for p in "${plans[@]}"; do
  log=$WORK/boot-$p.log
  line=$(tr -d '\r' <"$log" | grep -a '^E2E-RESULT:' || true)
  tr -d '\r' <"$log" | grep -a -E '^(RAW-FIGURES|LIB-FIGURES|E2E-FIGURES|USBMON|USBMON-DIFF):' || true
  if [ -z "$line" ]; then
    echo "e2e: FAIL: the $p boot never reported (no E2E-RESULT within ${BOOT_TIMEOUT} s); its log:"
    tail -n 40 "$log"
    failed=1
  elif echo "$line" | grep -q FAIL; then
    echo "e2e: FAIL: $line"
    tr -d '\r' <"$log" | grep -a -E 'FAIL|GADGET-RESULT' | head -n 40
    failed=1
  else
    echo "e2e: $line"
  fi
done
echo "e2e: boots took $(( $(date +%s) - start )) s"
[ $failed = 0 ] && echo "e2e: every check passed"
exit $failed
