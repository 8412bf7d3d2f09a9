#!/usr/bin/env bash
# pelkusb.exe under Wine against the Linux pelkusb: each case of the table
# runs in both, each in a folder of its own, and must give the same standard
# output, standard error (Windows' CRLF made LF), exit code and output files.
#   sim    pelkusb.exe beside with-sim/PelkUSB.dll, both with --sim
#   drive  pelkusb.exe beside bin/PelkUSB.dll on drive E: (Wine's SCSI
#          pass-through answered by the preloaded SG_IO answerer), the Linux
#          tool on the simulated drive E:, which answers the same
#   scan   pelkusb.exe beside bin/PelkUSB.dll on the still-image devices that
#          the still-image driver and its device host make of WORLD, the
#          Linux tool on the same WORLD as a simulation file (only when
#          WORLD is given, and the host has just loaded it afresh): reads of
#          its untouched memory, a script that writes and reads back memory
#          and vendor data, procedures, a command the device refuses
# Then what has no twin: monitor ended by the test, each on both devices, a
# capture, and --sim refused by the DLL without simulated devices.
#   tool_under_wine.sh LINUX_TOOL WIN_BIN_DIR WIN_SIM_DIR SGIO_SHIM WORK [WORLD]
# The caller has the Wine prefix running, E: prepared and
# PELKUSB_SGIO_DEVICE / PELKUSB_SGIO_LOG exported (.ci/wine.sh).
set -euo pipefail
linux_tool=$1 win_bin=$2 win_sim=$3 shim=$4 work=$5 world=${6:-}
wine64=${WINE64:-/usr/lib/wine/wine64}
rm -rf "$work"
mkdir -p "$work"
failures=0

# The inputs every case may name, by relative path, the same in both
# folders.
prepare() {
  mkdir -p "$1"
  printf 'PELK-input-bytes' >"$1/in.bin"
  printf 'info E:\nmem write scan:0 0x2000 --hex "de ad be ef"\nmem read scan:0 0x2000 4\n' >"$1/steps.txt"
  printf 'vendor set scan:0 0x21 --hex 48656c6c6f\nvendor get scan:0 0x21 5\nproc call scan:0 invert --hex "00 01 02"\n' >>"$1/steps.txt"
  printf 'info E:\nmem write E: 0x1001 --hex "01 02 03 04 05" --verify\nmem read E: 0x1000 8\n' >"$1/drive.txt"
  printf 'vendor set E: 0x21 --hex "aa bb"\nvendor get E: 0x21 2\nproc call E: echo --hex "00 01"\n' >>"$1/drive.txt"
  # The answerer's drive keeps its procedures elsewhere than the simulated
  # one: no procedure in what the wire log compares.
  head -n 5 "$1/drive.txt" >"$1/drive-wire.txt"
  printf 'mem read scan:0 0x1000 4\nmem read scan:0 0x1000000 16\n' >"$1/failing.txt"
  printf 'mem write scan:0 0x3001 --hex "01 02 03 04 05" --verify\nmem read scan:0 0x3000 8\n' >"$1/scan.txt"
  printf 'vendor set scan:0 0x22 --hex "c0 ff ee"\nvendor get scan:0 0x22 3\n' >>"$1/scan.txt"
  printf 'existing' >"$1/kept.bin"
}

# run_case ROAD ARGS: the arguments as one shell word list (eval), so that
# the table can quote; standard input is the folder's in.bin. A road written
# "sim~" is a command the device refuses: the DLL, with the twelve exports
# only, cannot say which command failed and why as the Linux library's
# extension does, so its error line names the call that failed and the
# library's trace follows; the error line up to "failed" must be the same.
run_case() {
  local road=${1%\~} args=$2
  local refused=""
  [ "$1" = "$road" ] || refused=yes
  local n=$((++case_number))
  local lin=$work/$n/linux win=$work/$n/windows
  prepare "$lin"
  prepare "$win"
  local lin_rc=0 win_rc=0
  local sim_for_linux=--sim
  [ "$road" = scan ] && sim_for_linux="--sim '$world'"
  (cd "$lin" && eval "env -u PELKUSB_SIM '$linux_tool' $sim_for_linux $args") >"$lin.out" 2>"$lin.err" <"$lin/in.bin" ||
    lin_rc=$?
  if [ "$road" = scan ]; then
    [ -n "$world" ] || return 0
    (cd "$win" && eval "env -u PELKUSB_SIM '$wine64' '$win_bin/pelkusb.exe' $args") \
      >"$win.out" 2>"$win.err" <"$win/in.bin" || win_rc=$?
  elif [ "$road" = sim ]; then
    (cd "$win" && eval "env -u PELKUSB_SIM '$wine64' '$win_sim/pelkusb.exe' --sim $args") \
      >"$win.out" 2>"$win.err" <"$win/in.bin" || win_rc=$?
  else
    (cd "$win" && eval "env -u PELKUSB_SIM LD_PRELOAD='$shim' '$wine64' '$win_bin/pelkusb.exe' $args") \
      >"$win.out" 2>"$win.err" <"$win/in.bin" || win_rc=$?
  fi
  sed -i 's/\r$//' "$win.out" "$win.err"
  # The drive road's twin is the simulated drive: its location is "sim:E:"
  # where Windows names the volume it opened.
  if [ "$road" = drive ]; then sed -i 's/\\\\\.\\E:/sim:E:/' "$win.out" "$win.err"; fi
  if [ "$road" = scan ]; then sed -i 's/\\\\\.\\USBSCAN/sim:USBSCAN/g' "$win.out" "$win.err"; fi
  local differs=""
  [ "$lin_rc" = "$win_rc" ] || differs="exit code $lin_rc on Linux, $win_rc on Windows"
  cmp -s "$lin.out" "$win.out" || differs="$differs${differs:+; }standard output"
  if [ -n "$refused" ]; then
    [ "$(grep -o '^.* failed' "$lin.err" | head -n 1)" = "$(grep -o '^.* failed' "$win.err" | head -n 1)" ] &&
      grep -q '^  library trace of the failed call:' "$win.err" ||
      differs="$differs${differs:+; }the error line, or no trace under it on Windows"
  else
    cmp -s "$lin.err" "$win.err" || differs="$differs${differs:+; }standard error"
  fi
  local file
  for file in $(cd "$lin" && find . -type f | sort) $(cd "$win" && find . -type f | sort); do
    cmp -s "$lin/$file" "$win/$file" || differs="$differs${differs:+; }file $file"
  done
  if [ -n "$differs" ]; then
    failures=$((failures + 1))
    echo "DIFFERS [$road] pelkusb $args: $differs"
    for side in linux windows; do
      echo "  --- $side (exit $([ $side = linux ] && echo $lin_rc || echo $win_rc))"
      sed 's/^/  | /' "$work/$n/$side.out" "$work/$n/$side.err"
    done
  else
    echo "same   [$road] pelkusb $args (exit $lin_rc)"
  fi
}
case_number=0

# road | arguments
while IFS='|' read -r road args; do
  [ -z "$road" ] || [ "${road:0:1}" = "#" ] && continue
  run_case "$road" "$args"
done <<'EOF'
sim|list
sim|info E:
sim|info scan:0
sim|mem read scan:0 0x1000 64
sim|mem read E: 0 1M -o memory.bin
sim|mem read scan:0 0x1000 16 -o -
sim|mem write scan:0 0x1000 -i in.bin --verify
sim|mem write E: 0x10 -i - --verify
sim|vendor get E: 0x21 16 -o vendor.bin
sim|proc lookup scan:0 checksum
sim|proc call scan:0 invert --hex "00 01 02" -o result.bin
sim|proc call scan:0 invert -i in.bin
sim|timeout E: 30
sim|script steps.txt
sim|-q script steps.txt
sim|--wirelog wire.log mem read scan:0 0x1000 16
sim|wait scan:0 --timeout 2
sim|wait E: --gone --timeout 0.3
sim|wait scan:7 --timeout 0.3
# errors: the same line, exit code and (no) files
sim|info Q:
sim|info scan:5
sim|info scan:1000
sim|lsit
sim|mem read scan:0 zz 16
sim~|mem read scan:0 0x1000000 16
sim|mem read scan:0 0x1000 16 -o missing-folder/out.bin
sim~|mem read scan:0 0xFFFFFF 16 -o kept.bin
sim|mem write scan:0 0x1000 -i missing.bin
sim|script missing.txt
sim~|script failing.txt
sim|wait scan:x
drive|info E:
drive|mem read E: 0x1000 64
drive|mem read E: 0 64K -o drive.bin
drive|-q script drive.txt
drive|--wirelog wire.log -q script drive-wire.txt
# the DLL traces only while debug output is listened to: the tool listens
drive|--trace info E:
scan|info scan:0
scan|mem read scan:0 0x1000 64
scan|-q script scan.txt
scan|proc call scan:0 checksum --hex "01 02 03 04"
scan|proc lookup scan:0 echo
scan~|mem read scan:0 0x400000 16
EOF

# monitor: the devices already there, as they are reported, until the tool
# is ended; the time of each line differs, the rest does not.
monitor_lines() {
  local out=$1
  shift
  ("$@" >"$out" 2>&1 </dev/null &
   pid=$!
   sleep "${MONITOR_SECONDS:-3}"
   kill "$pid" 2>/dev/null || true
   wait "$pid" 2>/dev/null || true)
  sed -i -e 's/\r$//' -e 's/^[0-9T:.Z-]* //' -e 's/"time": *"[^"]*"/"time":T/' "$out"
  sort -o "$out" "$out"
}
mkdir -p "$work/monitor"
monitor_lines "$work/monitor/linux" env -u PELKUSB_SIM "$linux_tool" --sim monitor --json
monitor_lines "$work/monitor/windows" env -u PELKUSB_SIM "$wine64" "$win_sim/pelkusb.exe" --sim monitor --json
if [ ! -s "$work/monitor/linux" ] || ! cmp -s "$work/monitor/linux" "$work/monitor/windows"; then
  failures=$((failures + 1))
  echo "DIFFERS monitor --json:"
  sed 's/^/  linux   | /' "$work/monitor/linux"
  sed 's/^/  windows | /' "$work/monitor/windows"
else
  echo "same   [sim] pelkusb monitor --json: $(wc -l <"$work/monitor/linux") devices"
fi

# each: one process per device; the table's seconds differ, the rest not.
for side in linux windows; do
  prepare "$work/each/$side"
  printf 'info @\nmem read @ 0x1000 4\n' >"$work/each/$side/each.txt"
done
each_rc_l=0 each_rc_w=0
(cd "$work/each/linux" && env -u PELKUSB_SIM "$linux_tool" --sim each each.txt) >"$work/each/linux.out" 2>&1 </dev/null || each_rc_l=$?
(cd "$work/each/windows" && env -u PELKUSB_SIM "$wine64" "$win_sim/pelkusb.exe" --sim each each.txt) \
  >"$work/each/windows.out" 2>&1 </dev/null || each_rc_w=$?
for side in linux windows; do
  sed -i -e 's/\r$//' -e 's/[0-9]*\.[0-9]* *$//' -e 's/ *$//' "$work/each/$side.out"
done
if [ "$each_rc_l" != "$each_rc_w" ] || ! cmp -s "$work/each/linux.out" "$work/each/windows.out" ||
   ! grep -q 'scan:0' "$work/each/windows.out"; then
  failures=$((failures + 1))
  echo "DIFFERS each (exit $each_rc_l on Linux, $each_rc_w on Windows):"
  sed 's/^/  linux   | /' "$work/each/linux.out"
  sed 's/^/  windows | /' "$work/each/windows.out"
else
  echo "same   [sim] pelkusb each each.txt (exit $each_rc_l)"
fi

# --pcap: the same records (their times differ): the same length.
for side in linux windows; do mkdir -p "$work/pcap/$side"; done
(cd "$work/pcap/linux" && env -u PELKUSB_SIM "$linux_tool" --sim --pcap cap.pcap mem read scan:0 0x1000 64) >/dev/null
(cd "$work/pcap/windows" && env -u PELKUSB_SIM "$wine64" "$win_sim/pelkusb.exe" --sim --pcap cap.pcap mem read scan:0 0x1000 64) \
  >/dev/null
if [ ! -s "$work/pcap/linux/cap.pcap" ] ||
   [ "$(stat -c %s "$work/pcap/linux/cap.pcap")" != "$(stat -c %s "$work/pcap/windows/cap.pcap" 2>/dev/null || echo 0)" ]; then
  failures=$((failures + 1))
  echo "DIFFERS --pcap: $(ls -l "$work"/pcap/*/cap.pcap 2>&1)"
else
  echo "same   [sim] pelkusb --pcap cap.pcap mem read: $(stat -c %s "$work/pcap/linux/cap.pcap") bytes"
fi

# The DLL without simulated devices refuses --sim (exit 3) instead of
# looking at the hardware.
rc=0
out=$(env -u PELKUSB_SIM "$wine64" "$win_bin/pelkusb.exe" --sim list 2>&1 </dev/null) || rc=$?
if [ "$rc" != 3 ] || ! grep -q 'built without simulated devices' <<<"$out"; then
  failures=$((failures + 1))
  echo "bin/pelkusb.exe --sim list: exit $rc, expected 3 and a line naming the missing simulated devices:"
  echo "$out"
else
  echo "refused [bin] pelkusb --sim list (exit 3)"
fi

if [ "$failures" -gt 0 ]; then
  echo "$failures difference(s) between pelkusb.exe under Wine and pelkusb on Linux"
  exit 1
fi
rm -rf "$work"
