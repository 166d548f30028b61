#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: the main build, the real-stack tier in a
# virtual machine, a Release build with its unit tests, the unit tests again under AddressSanitizer
# + UndefinedBehaviorSanitizer, and the fuzzers for a bounded time. Every build here treats warnings
# as errors (PANDREL_WERROR); a plain build does not.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
jobs=$(nproc)

cmake -S . -B build -G Ninja -DPANDREL_WERROR=ON
cmake --build build
# A failing test is run once more before the run fails: a few timing-dependent tests still fail
# now and then on a loaded machine, and a second failure is what counts.
ctest --test-dir build -LE realstack --output-on-failure -j "$jobs" --timeout 600 --repeat until-pass:2
# The real-stack tier on its own: a QEMU guest (software emulation) with the kernel's Bluetooth
# stack and bluetoothd; it skips only where no guest can start at all.
ctest --test-dir build -L realstack --output-on-failure --timeout 600 --repeat until-pass:2

# Release (-O3) with GCC, the build type most people pick: its optimiser warns where -O2 does not.
cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DPANDREL_WERROR=ON
cmake --build build-release
ctest --test-dir build-release -L unit --output-on-failure -j "$jobs" --timeout 600

cmake -S . -B build-asan -G Ninja -DPANDREL_SANITIZE=ON -DPANDREL_WERROR=ON
cmake --build build-asan
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build-asan -L unit --output-on-failure -j "$jobs" --timeout 600

CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DPANDREL_FUZZ=ON -DPANDREL_WERROR=ON
cmake --build build-fuzz --target pandrel_fuzzers
ctest --test-dir build-fuzz -L fuzz --output-on-failure -j "$jobs"

# ThreadSanitizer over the tests that race platform threads against the BLE module, and over the
# BlueZ implementation (alone and under the module) against the sim. Built with clang: GCC's
# -fsanitize=thread sets off false -Wmaybe-uninitialized warnings in the bridge. GLib is not
# instrumented: the copies and allocations it makes on its own threads are not checked.
CC=clang CXX=clang++ cmake -S . -B build-tsan -G Ninja -DPANDREL_TSAN=ON -DPANDREL_WERROR=ON
cmake --build build-tsan --target ble_tests bluez_test bluez_status_test integration_dbusmock_test integration_test pandrel-sim
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 ignore_noninstrumented_modules=1" \
  ctest --test-dir build-tsan -L 'ble|bluez|integration' --output-on-failure -j "$jobs" --timeout 600
