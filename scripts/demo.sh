#!/usr/bin/env bash
# Installs what the build needs, builds, and runs the pelkusb tour against
# the built-in simulated devices.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)" >/dev/null
bash scripts/tour.sh build
