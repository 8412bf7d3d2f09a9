#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, or the ones
# named as arguments; packages that are already there are left alone.
set -euo pipefail

# libclang-rt-14-dev: clang's sanitizer and libFuzzer runtimes.
packages=(cmake ninja-build g++ clang libclang-rt-14-dev libgtest-dev libgmock-dev libbenchmark-dev
          libcli11-dev nlohmann-json3-dev python3
          pkgconf dpkg-dev lintian libusb-1.0-0-dev
          python3-pytest python3-setuptools python3-pip python3-venv tshark)
[ $# -gt 0 ] && packages=("$@")
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  sudo_cmd=""
  [ "$(id -u)" -ne 0 ] && sudo_cmd="sudo"
  $sudo_cmd apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y -qq "${missing[@]}" >/dev/null
fi
