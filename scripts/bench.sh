#!/usr/bin/env bash
# Builds the benchmarks (optimised, in build/ unless PELKUSB_BUILD_DIR says
# otherwise) and prints the performance table of the README: the figures of
# this machine, each target met or missed. Takes about a minute. Timing
# never fails it; a benchmark that cannot run does.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${PELKUSB_BUILD_DIR:-build}
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPELKUSB_BUILD_BENCH=ON >/dev/null
elif ! grep -q '^PELKUSB_BUILD_BENCH:BOOL=ON$' "$build/CMakeCache.txt"; then
  # A build folder made without the benchmarks (scripts/demo.sh makes one).
  cmake -S . -B "$build" -DPELKUSB_BUILD_BENCH=ON >/dev/null
fi
cmake --build "$build" -j"$(nproc)" --target pelkusb_perf_bench pelkusb_cli >/dev/null
python3 bench/report.py "$build"
