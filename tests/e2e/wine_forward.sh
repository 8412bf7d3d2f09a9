#!/usr/bin/env bash
# The Windows DLL on a real USB still-image device, by hand:
#   bash tests/e2e/wine_forward.sh [BUILD-DIR [MINGW-BUILD-DIR [ROUNDS]]]
#                                  (defaults: build-e2e, build-mingw, 1)
# Boots the end-to-end guest with its still-image gadget on dummy_hcd (a
# USB device on the guest's kernel) and the device host forwarding it
# through libusb (pelkusb_device_host --usb) on the guest's port 7460,
# which QEMU's user-mode network brings to a free port of this machine's
# loopback (hostfwd). The still-image test driver under Wine is told that
# port. A plain Win32 program checks the driver's interface on it (the
# pipe configuration, a lone read's time limit), a cancel goes to the
# forwarder straight over the link; then pelkusb.exe
# with PelkUSB.dll, as a user runs them, lists the
# device, connects, moves 1 MiB + 5 bytes of memory each way at an odd
# address, sets and gets vendor data and calls a procedure on it; the DLL's
# 4 MiB are timed against a plain Win32 loop (the device named to the
# forwarder by bus and address). Then the guest serves a device with faults
# (tests/e2e/guest/forward-faults.json), named by its ids: a stalled data
# phase, a status wrapper signed "USBX", a silent device and a replug each
# fail their memory read with the recovery in its trace, the silent one at
# the DLL's 15-second limit, and the next read works. After each world the
# guest's forwarder is stopped and the gadget's own watch must be clean.
# Prints one WINE-FORWARD line per round and its time; fails on any fault.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
BUILD=${1:-$ROOT/build-e2e}
MINGW=${2:-$ROOT/build-mingw}
ROUNDS=${3:-1}
WORK=$BUILD/e2e-guest
BOOT_TIMEOUT=${PELKUSB_E2E_BOOT_TIMEOUT:-600}
wine64=/usr/lib/wine/wine64
cd "$ROOT"
jobs=$(nproc); [ "$jobs" -gt 6 ] && jobs=6

bash scripts/deps.sh
bash scripts/deps.sh qemu-system-x86 busybox-static libusb-1.0-0-dev xz-utils python3 pkg-config \
  g++-mingw-w64-x86-64 wine wine64

echo "== wine-forward: builds ($BUILD, $MINGW)"
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPELKUSB_BACKEND=linux >/dev/null
cmake --build "$BUILD" -j"$jobs" --target pelkusb pelkusb_cli pelkusb_gadget pelkusb_e2e_raw pelkusb_e2e_lib \
  pelkusb_e2e_usbmon pelkusb_device_host
cmake -S . -B "$MINGW" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
  -DPELKUSB_BUILD_TOOLS=ON >/dev/null
cmake --build "$MINGW" -j"$jobs" --target pelkusb pelkusb_cli pelkusb_usbscan_driver pelkusb_still_image_bench \
  pelkusb_usbscan_check
bash tests/e2e/build-guest.sh "$BUILD" "$WORK"

tmp=$(mktemp -d "${TMPDIR:-/tmp}/pelkusb-forward.XXXXXX")
export WINEPREFIX=$tmp/prefix WINEARCH=win64 WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml=;winedbg.exe=d"
export WINEPATH="$ROOT/$MINGW/src"
case "$MINGW" in /*) WINEPATH=$MINGW/src;; esac
tool=$MINGW/tools/pelkusb/pelkusb.exe
. tests/win32/usbscan/driver.sh
qemu_pid=
# The guest (by its id), the driver, this prefix's Wine server, the files.
cleanup() {
  if [ -n "$qemu_pid" ]; then kill "$qemu_pid" 2>/dev/null; wait "$qemu_pid" 2>/dev/null || true; fi
  usbscan_driver_stop
  wine_prefix_remove
  rm -rf "$tmp"
}
trap cleanup EXIT

echo "== wine-forward: Wine prefix $WINEPREFIX"
wineboot -i >/dev/null 2>&1 </dev/null
wineserver -w
wineserver -p
"$wine64" wineboot >/dev/null 2>&1 </dev/null

# A free port of this machine's loopback for QEMU's forward.
free_port() { python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
# One text command to the forwarder, over the driver's link; prints its answer.
link_control() { # PORT COMMAND
  python3 tests/win32/usbscan/link_client.py control "$1" "$2"
}
ms_since() { echo $(( ($(date +%s%N) - $1) / 1000000 )); }
fail() { echo "wine-forward: FAIL: $*"; [ -n "${log:-}" ] && tr -d '\r' <"$log" | tail -n 40; exit 1; }

# The Windows programs on the forwarded device: each check prints its time.
checks() { # WORK-DIR
  local w=$1 start
  # The driver's interface without the DLL: descriptor, pipes, a lone read's
  # time limit, a cancel, the pipe reset (the ids of tests/e2e/guest/device.json).
  "$wine64" "$MINGW/tests/win32/pelkusb_usbscan_check.exe" 1234 5670 </dev/null 2>&1 | tr -d '\r' >"$w/check.out" ||
    fail "the driver's interface: $(cat "$w/check.out")"
  sed 's/^/  /' "$w/check.out"
  # A cancel straight over the link (the driver under Wine cannot carry one
  # while a read waits): the forwarder's cancel of a transfer in flight.
  python3 tests/win32/usbscan/link_client.py cancel "$port" 0 >"$w/cancel.out" 2>&1 || fail "$(cat "$w/cancel.out")"
  sed 's/^/  /' "$w/cancel.out"
  start=$(date +%s%N)
  "$wine64" "$tool" list </dev/null 2>&1 | tr -d '\r' >"$w/list.out" || fail "list: $(cat "$w/list.out")"
  grep -q '^scan:0 ' "$w/list.out" || fail "list does not show scan:0: $(cat "$w/list.out")"
  "$wine64" "$tool" info scan:0 </dev/null 2>&1 | tr -d '\r' >"$w/info.out" || fail "info: $(cat "$w/info.out")"
  echo "list and info in $(ms_since "$start") ms:"; sed 's/^/  /' "$w/list.out" "$w/info.out"
  head -c $((1048576 + 5)) /dev/urandom >"$w/memory.bin"
  start=$(date +%s%N)
  "$wine64" "$tool" mem write scan:0 0x20001 -i "Z:${w//\//\\}\\memory.bin" </dev/null >"$w/write.out" 2>&1 ||
    fail "mem write: $(cat "$w/write.out")"
  local wrote=$(ms_since "$start")
  start=$(date +%s%N)
  "$wine64" "$tool" mem read scan:0 0x20001 $((1048576 + 5)) -o "Z:${w//\//\\}\\back.bin" </dev/null >"$w/read.out" 2>&1 ||
    fail "mem read: $(cat "$w/read.out")"
  local read=$(ms_since "$start")
  cmp "$w/memory.bin" "$w/back.bin" || fail "1 MiB + 5 bytes at 0x20001 read back otherwise"
  echo "1 MiB + 5 bytes at 0x20001 written in $wrote ms, read back byte for byte in $read ms (programs' whole runs)"
  "$wine64" "$tool" vendor set scan:0 0x11 --hex "aa bb cc dd" </dev/null >"$w/vset.out" 2>&1 ||
    fail "vendor set: $(cat "$w/vset.out")"
  "$wine64" "$tool" vendor get scan:0 0x11 4 </dev/null 2>&1 | tr -d '\r' >"$w/vget.out" ||
    fail "vendor get: $(cat "$w/vget.out")"
  grep -qi 'aa bb cc dd' "$w/vget.out" || fail "vendor get gave otherwise: $(cat "$w/vget.out")"
  "$wine64" "$tool" proc call scan:0 echo --hex "01 02 03 04 05 06 07 08" </dev/null 2>&1 | tr -d '\r' >"$w/proc.out" ||
    fail "proc call: $(cat "$w/proc.out")"
  grep -q '01 02 03 04 05 06 07 08' "$w/proc.out" || fail "the echo procedure gave otherwise: $(cat "$w/proc.out")"
  echo "vendor data and the echo procedure: as set and as sent"
  # The DLL's 4 MiB against a plain Win32 loop of the same transfers, through
  # the same driver, network and device (printed only).
  "$wine64" "$MINGW/tests/win32/pelkusb_still_image_bench.exe" </dev/null 2>&1 | tr -d '\r' | sed 's/^/  /' ||
    fail "the 4 MiB comparison"
}

# The faults of tests/e2e/guest/forward-faults.json, one memory read of a
# program of its own each: the second stalls its data phase, the third gets
# a status wrapper signed "USBX", the fourth no answer at all, the fifth
# meets the device unplugging itself (it comes back at once); each fails,
# the one after works (the sixth once the device is back). The trace of
# each program tells the recovery.
fault_checks() { # WORK-DIR
  local w=$1 n start took status trace expected
  for n in 1 2 3 4 5 6; do
    trace=$w/trace-$n.log
    start=$(date +%s%N)
    for attempt in $(seq 20); do
      status=0
      PELKUSB_TRACE="Z:${trace//\//\\}" "$wine64" "$tool" mem read scan:0 0x3000 64 </dev/null >"$w/fault-$n.out" 2>&1 ||
        status=$?
      # After the replug the device takes a moment to come back.
      [ $n = 6 ] && [ $status -ne 0 ] && { sleep 0.5; continue; }
      break
    done
    took=$(ms_since "$start")
    case $n in 2|3|4|5) expected=fails;; *) expected=works;; esac
    if [ $expected = works ] && [ $status -ne 0 ]; then fail "memory read $n: exit $status: $(cat "$w/fault-$n.out")"; fi
    if [ $expected = fails ] && [ $status -eq 0 ]; then fail "memory read $n passed through its fault"; fi
    tries=""; [ "$attempt" -gt 1 ] && tries=", after $((attempt - 1)) that found no device yet"
    echo "memory read $n $expected (exit $status) in $took ms$tries: $(tr -d '\r' <"$w/fault-$n.out" | tail -n1)"
    grep -aoE 'bulk-in pipe halted, halt cleared|[A-Z]+ failed [0-9]+ bytes Key [0-9A-F]+|the device.s last holder died[a-z ]*|bulk-only reset recovery done' \
      "$trace" | sed 's/^/  trace: /' || true
    case $n in
      3|4) grep -aq 'bulk-only reset recovery done' "$trace" || fail "memory read $n: no reset recovery in its trace";;
    esac
    # The silent device fails within the 15-second limit the DLL sets.
    if [ $n = 4 ] && { [ "$took" -lt 14000 ] || [ "$took" -gt 30000 ]; }; then
      fail "the silent device's read failed after $took ms, not at its 15-second limit"
    fi
  done
}

for round in $(seq "$ROUNDS"); do
  round_start=$(date +%s%N)
  port=$(free_port)
  log=$tmp/boot-forward-$round.log
  timeout "$BOOT_TIMEOUT" qemu-system-x86_64 -accel tcg -cpu max -m 1024 -smp 1 -nographic -nodefaults \
    -no-reboot -serial stdio -kernel "$WORK/vmlinux" -initrd "$WORK/initramfs.gz" \
    -netdev "user,id=net0,restrict=on,hostfwd=tcp:127.0.0.1:$port-:7460" -device e1000,netdev=net0 \
    -append "console=ttyS0 loglevel=4 panic=-1 e2e.plan=forward" </dev/null >"$log" 2>&1 &
  qemu_pid=$!
  for _ in $(seq 3000); do
    grep -aq 'E2E: forwarder listening\|E2E: forwarder did not start\|^E2E-RESULT' "$log" && break
    kill -0 "$qemu_pid" 2>/dev/null || break
    sleep 0.1
  done
  grep -aq 'E2E: forwarder listening' "$log" || fail "the guest's forwarder is not listening"
  booted=$(ms_since "$round_start")
  # The driver, started afresh each round, makes USBSCAN<n> for what the
  # forwarder serves when it starts.
  usbscan_driver_stop
  usbscan_driver_start "$MINGW/tests/win32/usbscan/pelkusb_usbscan.sys" "$port" || fail "the still-image driver did not start"
  mkdir -p "$tmp/round-$round"
  checks_start=$(date +%s%N)
  checks "$tmp/round-$round"
  checked=$(ms_since "$checks_start")
  answer=$(link_control "$port" stop)
  echo "forwarder: $answer"
  case "$answer" in stopped*cancels=1) ;; *) fail "the forwarder did not stop after one cancel: $answer";; esac
  # The same driver, the guest's next world behind the same port.
  for _ in $(seq 600); do
    grep -aq 'E2E: forwarder listening on port 7460 for forward-faults\|E2E: forwarder did not start' "$log" && break
    sleep 0.1
  done
  grep -aq 'E2E: forwarder listening on port 7460 for forward-faults' "$log" || fail "no forwarder for the faults"
  faults_start=$(date +%s%N)
  fault_checks "$tmp/round-$round"
  faulted=$(ms_since "$faults_start")
  answer=$(link_control "$port" stop)
  echo "forwarder: $answer"
  read -r _ _ _ requests resets _ <<<"$answer"
  # Two class resets (control requests), and a clear-halt for the stall and
  # both pipes of each reset.
  [ "${requests#requests=}" -ge 2 ] && [ "${resets#pipe_resets=}" -ge 3 ] ||
    fail "the recoveries did not reach the device: $answer"
  wait "$qemu_pid" || true
  qemu_pid=
  result=$(tr -d '\r' <"$log" | grep -a '^E2E-RESULT:' || true)
  [ -n "$result" ] || fail "the guest never reported"
  tr -d '\r' <"$log" | grep -a '^E2E: forwarder\|^  forwarder:\|GADGET-RESULT' || true
  echo "$result" | grep -q FAIL && fail "$result"
  echo "WINE-FORWARD: round $round PASS: guest up and forwarding in $booted ms, the Windows checks $checked ms," \
    "the faults $faulted ms, the whole round $(ms_since "$round_start") ms; $result"
done
echo "wine-forward: $ROUNDS rounds passed"
