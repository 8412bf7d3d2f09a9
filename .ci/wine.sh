#!/usr/bin/env bash
# The Windows build under Wine: PelkUSB.dll and every test program
# cross-built with MinGW-w64, then the whole ctest run (the core suite on
# the simulated platform, the DLL as an application and a debugger see it,
# the Win32 backend on Wine's kernel) through /usr/lib/wine/wine64.
#
# Runs as root on Debian 12 (CI) or as a user with sudo. Fails on any
# failure. PELKUSB_WINE_BUILD_DIR chooses the build directory (default
# build-mingw); the Wine prefix is a throwaway one, removed at the end.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
[ "$jobs" -gt 6 ] && jobs=6
build_dir=${PELKUSB_WINE_BUILD_DIR:-build-mingw}
wine64=/usr/lib/wine/wine64
. tests/win32/usbscan/driver.sh

bash scripts/deps.sh
bash scripts/deps.sh g++-mingw-w64-x86-64 wine wine64 lld

# The SG_IO answerer that plays the removable drive is a Linux program: it
# is built for the host, beside the cross build, with the Linux tool that
# the Windows one is compared with.
echo "-- host build of the SG_IO answerer and the tool in $build_dir-host"
cmake -S . -B "$build_dir-host" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPELKUSB_BUILD_TOOLS=ON >/dev/null
cmake --build "$build_dir-host" -j"$jobs" --target pelkusb_sgio_shim pelkusb_sgio_server memory_example \
  pelkusb_device_host pelkusb_cli
sgio_shim=$PWD/$build_dir-host/tests/linux/pelkusb_sgio_shim.so

echo "-- MinGW-w64 cross build (posix thread model) in $build_dir"
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
  -DCMAKE_CROSSCOMPILING_EMULATOR="$wine64" \
  -DPELKUSB_SGIO_SHIM="$sgio_shim" -DPELKUSB_BUILD_TOOLS=ON >/dev/null
cmake --build "$build_dir" -j"$jobs"

# A fresh 64-bit prefix. Without winedbg.exe disabled a crashing test
# program lands in Wine's debugger and can end with exit code 0; mscoree
# and mshtml are left out so that wineboot does not ask for Mono or Gecko.
WINEPREFIX=$(mktemp -d "${TMPDIR:-/tmp}/pelkusb-wine.XXXXXX")
export WINEPREFIX WINEARCH=win64 WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml=;winedbg.exe=d"
device_host_pid=
stop_wine() {
  if [ -n "$device_host_pid" ]; then
    usbscan_driver_stop
    kill "$device_host_pid" 2>/dev/null || true
    wait "$device_host_pid" 2>/dev/null || true
  fi
  wine_prefix_remove
}
trap stop_wine EXIT

echo "-- Wine prefix $WINEPREFIX"
wineboot -i >/dev/null 2>&1 </dev/null
wineserver -w

# Drive E: removable (type "floppy"), its volume \\.\E: the marker file on
# which the preloaded answerer plays the device. The drive types are read
# when the server starts, hence the restart.
export PELKUSB_SGIO_DEVICE=$WINEPREFIX/pelkusb-drive-e
export PELKUSB_SGIO_LOG=$WINEPREFIX/pelkusb-sgio.log
: >"$PELKUSB_SGIO_DEVICE"
mkdir -p "$WINEPREFIX/drive_e"
ln -sfn ../drive_e "$WINEPREFIX/dosdevices/e:"
ln -sfn "$PELKUSB_SGIO_DEVICE" "$WINEPREFIX/dosdevices/e::"
"$wine64" reg add 'HKLM\Software\Wine\Drives' /v e: /t REG_SZ /d floppy /f >/dev/null 2>&1 </dev/null
wineserver -w
# One server for the whole run, and Wine's own services started here with
# their output going nowhere: a service started from inside a test would
# inherit ctest's output pipe and keep ctest waiting for it to close.
wineserver -p
"$wine64" wineboot >/dev/null 2>&1 </dev/null

# The still-image tests run with the still-image driver; every other test
# runs without it (they expect no still-image device).
still_image='^win32\..*StillImage'
echo "-- ctest under Wine"
# A test program started under Wine while several others start fails now and
# then before it runs anything (exit in about 0.01 s with no output at all;
# seen about once in two thousand starts, a different test each time, never
# again when run alone): each failed test is run once more, and one that
# fails twice fails the stage.
ctest --test-dir "$build_dir" --output-on-failure -j"$jobs" --timeout 300 -E "$still_image" --repeat until-pass:2

# A session recorded on the Windows backend (drive E: through Wine's SCSI
# pass-through) replays on the host's library without the device: the
# example prints the same line and the replay names no difference.
echo "-- a recording made on the Windows backend, replayed on the host"
recording=$WINEPREFIX/memory-example.jsonl
recorded=$(PELKUSB_RECORD="Z:${recording//\//\\}" WINEPATH="$PWD/$build_dir/src" LD_PRELOAD="$sgio_shim" \
  "$wine64" "$build_dir/examples/memory_example.exe" </dev/null | tr -d '\r')
grep -q '"road":"pt"' "$recording" || { echo "no pass-through command in $recording"; exit 1; }
replayed=$(PELKUSB_SIM="replay:$recording" PELKUSB_TRACE="$WINEPREFIX/replay.trace" \
  "$build_dir-host/examples/memory_example")
if [ "$recorded" != "$replayed" ] || grep -q '^\[Replay\]' "$WINEPREFIX/replay.trace"; then
  echo "the Windows recording replays otherwise: recorded \"$recorded\", replayed \"$replayed\""
  cat "$WINEPREFIX/replay.trace"
  exit 1
fi
echo "replayed: $replayed"

# A capture made on the Windows backend (PELKUSB_PCAP, drive E: through
# Wine's SCSI pass-through) reads in tshark with the maker's commands named.
echo "-- a capture made on the Windows backend, read by tshark"
capture=$WINEPREFIX/memory-example.pcap
PELKUSB_PCAP="Z:${capture//\//\\}" WINEPATH="$PWD/$build_dir/src" LD_PRELOAD="$sgio_shim" \
  "$wine64" "$build_dir/examples/memory_example.exe" </dev/null >/dev/null
named=$(tshark -n -r "$capture" -X lua_script:packaging/wireshark/pelkusb.lua -Y "usbms.dCBWSignature and pelkusb" \
  -T fields -e pelkusb.command 2>/dev/null | sort | uniq -c | tr -s ' ' | tr '\n' ',')
case "$named" in
  *MemoryRead*MemoryWrite*) echo "captured on Windows:$named" ;;
  *) echo "the Windows capture $capture does not show the example's commands: $named"; exit 1 ;;
esac

# Eight Windows programs on drive E: through one device server whose
# firmware passes every vendor-data reply through one buffer; the server
# kills the holder of the drive's lock inside its service (at the 200th
# vendor-data request). The survivors must take the service over at once,
# one at a time, with every block they fetch their own: the event's holder
# mutex, abandoned by the dead holder, tells the next waiter.
echo "-- 8 Windows programs on one drive, the service's holder killed inside it"
work=$WINEPREFIX/killed-holder
mkdir -p "$work"
socket=$work/drive.sock
PELKUSB_SGIO_WATCH=$work/summary PELKUSB_SGIO_KILL=200 PELKUSB_SGIO_REPLY_BUFFER=one \
  "$build_dir-host/tests/linux/pelkusb_sgio_server" "$socket" &
server=$!
for _ in $(seq 100); do [ -S "$socket" ] && break; sleep 0.1; done
programs=()
for code in 1 2 3 4 5 6 7 8; do
  PELKUSB_SGIO_SERVER=$socket LD_PRELOAD="$sgio_shim" \
    "$wine64" "$build_dir/tests/win32/pelkusb_tagged_client.exe" "$code" 100 </dev/null >"$work/out-$code" 2>&1 &
  programs+=($!)
done
killed=0
failed=0
for index in "${!programs[@]}"; do
  status=0
  wait "${programs[$index]}" || status=$?
  if [ "$status" -eq 137 ]; then
    killed=$((killed + 1))
  elif [ "$status" -ne 0 ] || [ "$(tr -d '\r' <"$work/out-$((index + 1))")" != "failed 0 wrong 0" ]; then
    echo "program $((index + 1)): exit $status: $(cat "$work/out-$((index + 1))")"
    failed=1
  fi
done
kill -TERM "$server"
wait "$server" || true
summary=$(cat "$work/summary")
echo "killed $killed; drive: $summary"
read -r _ grants _ foreign _ cleared _ kills _ slowest <<<"$summary"
if [ "$failed" -ne 0 ] || [ "$killed" -ne 1 ] || [ "$kills" -ne 1 ] || [ "$foreign" -ne 0 ] ||
   [ "$cleared" -ne 0 ] || [ "$slowest" -gt 1000 ] || [ "$grants" -lt 1400 ]; then
  echo "the killed holder's service was not taken over cleanly"
  exit 1
fi
# The still-image road: the device host plays the still-image devices of
# devices.json with the emulator on a free loopback port; the still-image
# test driver, registered as a kernel driver service with that port, makes
# \\.\USBSCAN<n> for each of them inside Wine.
echo "-- the still-image driver and the device host"
port_file=$WINEPREFIX/device-host.port
export PELKUSB_USBSCAN_WORK=$WINEPREFIX/usbscan-work
mkdir -p "$PELKUSB_USBSCAN_WORK"
"$build_dir-host/tests/win32/usbscan/pelkusb_device_host" "$port_file" tests/win32/usbscan/worlds/devices.json \
  2>"$WINEPREFIX/device-host.log" </dev/null &
device_host_pid=$!
for _ in $(seq 100); do [ -s "$port_file" ] && break; sleep 0.05; done
export PELKUSB_DEVICE_HOST_PORT=$(cat "$port_file")
if ! usbscan_driver_start "$build_dir/tests/win32/usbscan/pelkusb_usbscan.sys" "$PELKUSB_DEVICE_HOST_PORT"; then
  echo "the still-image driver did not start"; cat "$WINEPREFIX/device-host.log"; exit 1
fi
echo "device host on 127.0.0.1:$PELKUSB_DEVICE_HOST_PORT (pid $device_host_pid)"
# The memory example's trace on the simulated platform of the host's library
# with the device host's world: a test compares it with the DLL's on this road.
export PELKUSB_SIMULATED_TRACE=$WINEPREFIX/simulated.trace
PELKUSB_SIM=tests/win32/usbscan/worlds/devices.json PELKUSB_TRACE="$PELKUSB_SIMULATED_TRACE" \
  "$build_dir-host/examples/memory_example" >/dev/null
ctest --test-dir "$build_dir" --output-on-failure --timeout 300 -R "$still_image" ||
  { cat "$WINEPREFIX/device-host.log"; exit 1; }


# pelkusb.exe from the zip under Wine against the host's pelkusb: the same
# output, errors, exit codes and files, on the simulated devices (the zip's
# with-sim/), on drive E: through Wine's SCSI pass-through (bin/) and on the
# still-image devices of the driver above (bin/).
echo "-- pelkusb.exe of the zip under Wine, against the Linux tool"
host_control() { # COMMAND: one text command to the device host; prints its answer
  python3 tests/win32/usbscan/link_client.py control "$PELKUSB_DEVICE_HOST_PORT" "$1"
}
expect_ok() { [ "$1" = ok ] || { echo "device host: $1"; exit 1; }; }
# The still-image rows compare with the Linux tool on the same world: the
# host starts it afresh.
expect_ok "$(host_control "load $PWD/tests/win32/usbscan/worlds/devices.json")"
cpack -G ZIP --config "$build_dir/CPackConfig.cmake" -B "$WINEPREFIX/zip" >/dev/null
(cd "$WINEPREFIX/zip" && cmake -E tar xf PelkUSB-*-win64.zip)
zip_top=$(echo "$WINEPREFIX"/zip/PelkUSB-*-win64)
bash tests/win32/tool_under_wine.sh "$PWD/$build_dir-host/tools/pelkusb/pelkusb" "$zip_top/bin" "$zip_top/with-sim" \
  "$sgio_shim" "$WINEPREFIX/tool" "$PWD/tests/win32/usbscan/worlds/devices.json"

# The Windows tool's wait and monitor on the still-image road: the device
# host takes scan:0 away (a world without it: the driver's requests for it
# reach no device, as after an unplug) and brings it back, as a firmware
# reboot looks to the host.
echo "-- pelkusb.exe wait and monitor: a still-image device that leaves and comes back"
tool_exe=$zip_top/bin/pelkusb.exe
wait_work=$WINEPREFIX/wait
mkdir -p "$wait_work"
printf '{"scanners": [{"index": 7, "vendor_id": "0x1234", "product_id": "0x5677"}]}' >"$wait_work/away.json"
present=$PWD/tests/win32/usbscan/worlds/devices.json
expect_ok "$(host_control "load $present")"
"$wine64" "$tool_exe" monitor --json </dev/null >"$wait_work/monitor.out" 2>"$wait_work/monitor.err" &
monitor=$!
"$wine64" "$tool_exe" wait scan:0 --timeout 20 </dev/null || { echo "wait: scan:0 is there but not seen"; exit 1; }
"$wine64" "$tool_exe" wait --gone scan:0 --timeout 30 </dev/null >"$wait_work/gone.out" 2>&1 &
gone=$!
sleep 1
left_at=$(date +%s%N)
expect_ok "$(host_control "load $wait_work/away.json")"
wait "$gone" || { echo "wait --gone: scan:0 taken away but not seen: $(cat "$wait_work/gone.out")"; exit 1; }
gone_ms=$(( ($(date +%s%N) - left_at) / 1000000 ))
status=0
"$wine64" "$tool_exe" wait scan:0 --timeout 1 </dev/null >"$wait_work/timeout.out" 2>&1 || status=$?
if [ "$status" -ne 7 ] || ! grep -q "scan:0" "$wait_work/timeout.out"; then
  echo "wait at its limit: exit $status: $(cat "$wait_work/timeout.out")"; exit 1
fi
"$wine64" "$tool_exe" wait scan:0 --timeout 30 </dev/null >"$wait_work/back.out" 2>&1 &
back=$!
sleep 1
back_at=$(date +%s%N)
expect_ok "$(host_control "load $present")"
wait "$back" || { echo "wait: scan:0 back but not seen: $(cat "$wait_work/back.out")"; exit 1; }
back_ms=$(( ($(date +%s%N) - back_at) / 1000000 ))
sleep 1
kill "$monitor" 2>/dev/null || true
wait "$monitor" 2>/dev/null || true
events=$(tr -d '\r' <"$wait_work/monitor.out" | grep '"id": *"scan:0"' | sed 's/.*"event": *"\([a-z]*\)".*/\1/' | tr '\n' ' ')
case "$events" in
  "arrived left arrived ") ;;
  *) echo "monitor saw scan:0 as: $events"; cat "$wait_work/monitor.out" "$wait_work/monitor.err"; exit 1 ;;
esac
echo "wait --gone returned ${gone_ms} ms after scan:0 left, wait ${back_ms} ms after it came back; monitor: $events"

# The device host's world as it started (the tests loaded their own).
[ "$(host_control "load $PWD/tests/win32/usbscan/worlds/devices.json")" = ok ] ||
  { echo "the device host did not load its world again"; exit 1; }

# A session recorded on the still-image road (the memory example finds the
# last still-image device, USBSCAN7) replays on the host's library without
# the device, with the same output and no difference named.
echo "-- a recording made on the still-image road, replayed on the host"
recording=$WINEPREFIX/still-image-example.jsonl
recorded=$(PELKUSB_RECORD="Z:${recording//\//\\}" WINEPATH="$PWD/$build_dir/src" \
  "$wine64" "$build_dir/examples/memory_example.exe" </dev/null | tr -d '\r')
grep -q '"road":"bot"' "$recording" || { echo "no bulk-only command in $recording"; exit 1; }
replayed=$(PELKUSB_SIM="replay:$recording" PELKUSB_TRACE="$WINEPREFIX/still-image-replay.trace" \
  "$build_dir-host/examples/memory_example")
if [ "$recorded" != "$replayed" ] || grep -q '^\[Replay\]' "$WINEPREFIX/still-image-replay.trace"; then
  echo "the still-image recording replays otherwise: recorded \"$recorded\", replayed \"$replayed\""
  cat "$WINEPREFIX/still-image-replay.trace"
  exit 1
fi
echo "replayed: $replayed"

# Figures: the DLL's 4 MiB MemoryWrite and MemoryRead on this road against a
# plain Win32 loop of the same transfers on the same device (printed only).
echo "-- the still-image road against a plain Win32 loop"
"$wine64" "$build_dir/tests/win32/pelkusb_still_image_bench.exe" </dev/null | tr -d '\r'

