#!/usr/bin/env bash
# Installs what the build needs, then builds and runs every test: the suite
# with gcc, the Python package installed into a venv, the suite again with
# clang under AddressSanitizer and UndefinedBehaviorSanitizer, the
# concurrency tests under ThreadSanitizer, the fuzzers (their kept inputs,
# then a fixed number of runs), and the Windows DLL's tests under Wine; after
# the suite, the Linux build in a real kernel (QEMU guest) against the
# emulator behind a USB gadget; last, the Windows DLL under Wine on that
# guest's gadget, forwarded to the still-image driver over QEMU's network.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)

bash scripts/deps.sh

# The suite includes the Linux backend's tests (SG_IO translation, drive
# letters, the exports, the tool and two programs on a drive behind the SG_IO
# answerer, the named events across processes) and the package test (staged
# install, consumers through find_package and pkg-config, the Debian package).
echo "== gcc build and full test suite"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPELKUSB_BUILD_BENCH=ON \
  -DPython3_EXECUTABLE=/usr/bin/python3 >/dev/null
cmake --build build -j"$jobs"
ctest --test-dir build --output-on-failure -j"$jobs"

echo "== benchmarks: the performance table (printed; timing fails nothing)"
bash scripts/bench.sh

echo "== real kernel: the Linux build against the emulator behind a USB gadget, in QEMU"
bash tests/e2e/run.sh build-e2e

echo "== Python package, installed into a venv with Debian's pip and setuptools"
# Debian's interpreter, which has the python3-* packages (not another one
# that may come first on PATH).
venv=build/python-venv
rm -rf "$venv" python/build python/pelkusb.egg-info
/usr/bin/python3 -m venv --system-site-packages "$venv"
"$venv/bin/pip" install -q --no-index --no-build-isolation ./python
"$venv/bin/python" python/tests/run_suite.py build/src/libpelkusb.so --installed -q

echo "== clang, AddressSanitizer + UndefinedBehaviorSanitizer"
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_C_FLAGS="-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer" \
  -DCMAKE_CXX_FLAGS="-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer" \
  -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" \
  -DCMAKE_SHARED_LINKER_FLAGS="-fsanitize=address,undefined" >/dev/null
cmake --build build-asan -j"$jobs"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
  ctest --test-dir build-asan --output-on-failure -j"$jobs"

echo "== clang, ThreadSanitizer on the concurrency tests"
# The threaded tests: every *Contention* suite (among them threads calling
# the exports in a random order on shared slots), and two older suites of
# threads (the emulated firmware's lock grants, the simulated events on the
# real clock), and simulated devices plugged in by the real clock's timer
# thread while the library enumerates.
cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_C_FLAGS="-fsanitize=thread" -DCMAKE_CXX_FLAGS="-fsanitize=thread" \
  -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=thread" -DCMAKE_SHARED_LINKER_FLAGS="-fsanitize=thread" \
  -DPELKUSB_BUILD_TOOLS=OFF >/dev/null
cmake --build build-tsan -j"$jobs" --target pelkusb_tests pelkusb_named_event_tests
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
  ./build-tsan/tests/pelkusb_tests --gtest_filter='*Contention*:FirmwareConcurrency.*:SimRealClockTest.*:SimConfigWorldTest.DevicesComeOnTheRealClock*'
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
  ./build-tsan/tests/linux_events/pelkusb_named_event_tests --gtest_filter='*Contention*'

echo "== libFuzzer under AddressSanitizer + UndefinedBehaviorSanitizer: kept inputs replayed, then fixed runs"
fuzz_flags="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer"
cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_C_FLAGS="$fuzz_flags" -DCMAKE_CXX_FLAGS="$fuzz_flags" \
  -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" \
  -DCMAKE_SHARED_LINKER_FLAGS="-fsanitize=address,undefined" \
  -DPELKUSB_BUILD_FUZZERS=ON -DPELKUSB_BUILD_TESTS=OFF -DPELKUSB_BUILD_TOOLS=OFF >/dev/null
cmake --build build-fuzz -j"$jobs" --target fuzz_sim_file fuzz_scanner fuzz_drive fuzz_exports fuzz_faults
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 bash scripts/fuzz.sh build-fuzz

echo "== Windows DLL under Wine"
bash .ci/wine.sh

echo "== the Windows DLL under Wine on a real USB device: the QEMU guest's gadget, forwarded through libusb"
bash tests/e2e/wine_forward.sh build-e2e "${PELKUSB_WINE_BUILD_DIR:-build-mingw}"
echo "all test stages passed"
