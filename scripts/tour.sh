#!/usr/bin/env bash
# A first look at the pelkusb tool against the built-in simulated devices:
# list them, identify them, write 1 MiB with a read-back check, then the
# script examples/tour.txt (write, dump, exchange vendor data, call a
# firmware procedure). Stops at the first command that fails.
#
#   bash scripts/tour.sh BUILD_DIR
set -euo pipefail

build=${1:?usage: tour.sh BUILD_DIR}
tool="$build/tools/pelkusb/pelkusb"
if [ ! -x "$tool" ]; then
  echo "tour.sh: $tool is not built (cmake --build $build)" >&2
  exit 1
fi
tool="$(cd "$(dirname "$tool")" && pwd)/pelkusb"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

pelkusb() { "$tool" "$@"; }
# Shows a command as a user types it, then runs it.
run() {
  printf '\n$ pelkusb %s\n' "$*"
  pelkusb "$@"
}

echo "== pelkusb tour: simulated drive E: and still-image device scan:0 (--sim)"

run --sim list
run --sim info E:
run --sim info scan:0

tour_file="$(cd "$(dirname "$0")/.." && pwd)/examples/tour.txt"

# 1 MiB of readable text, written with a read-back check.
cd "$work"
head -c 1048576 < <(yes "PelkUSB tour: 1 MiB written, verified, read back.") > data.bin
run --sim mem write E: 0x10000 -i data.bin --verify

# Simulated devices live inside the process that uses them, so the steps
# that build on each other run as one script: examples/tour.txt.
printf '\n$ cat examples/tour.txt\n'
cat "$tour_file"
printf '\n$ pelkusb --sim --wirelog wire.log script examples/tour.txt\n'
pelkusb --sim --wirelog wire.log script "$tour_file"

printf '\n$ head -n 3 wire.log    # a line per command sent: device, road, block, direction, length, result\n'
head -n 3 wire.log

printf '\n$ pelkusb --sim info F:    # a device that is not there: exit status 1 and why\n'
status=0
pelkusb --sim info F: || status=$?
if [ "$status" -ne 1 ]; then
  echo "tour.sh: expected exit status 1 for a missing device, got $status" >&2
  exit 1
fi
echo "(exit status $status)"

echo
echo "== tour done: see docs/tool.md for every command, and docs/simulation.md for your own simulated devices"
