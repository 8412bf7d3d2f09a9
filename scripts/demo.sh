#!/usr/bin/env bash
# Installs what the build needs, builds the tool (with its library) and runs
# the pelkusb tour against the built-in simulated devices.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/deps.sh
echo "== configuring build/"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
# Only what the tour runs: the tool and the library under it, not the tests.
echo "== building the pelkusb tool and its library"
cmake --build build -j"$(nproc)" --target pelkusb_cli
bash scripts/tour.sh build
