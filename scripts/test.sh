#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: the main build, the real-stack tier in a
# virtual machine, a Release build with its unit tests, the unit tests again under AddressSanitizer
# + UndefinedBehaviorSanitizer, the fuzzers for a bounded time, and the thread-racing tests under
# ThreadSanitizer. Every build here treats warnings as errors (PANDREL_WERROR); a plain build does
# not. A new stage builds its folder and calls ctest_stage.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
jobs=$(nproc)
# A compiler cache where the machine keeps one between runs (ccache's own folder, outside the
# tree). Paths are hashed relative to the tree and the build folder not at all, so a fresh clone
# elsewhere hits what another one compiled; an empty cache only compiles.
export CCACHE_BASEDIR=$PWD CCACHE_NOHASHDIR=1
export CMAKE_C_COMPILER_LAUNCHER=ccache CMAKE_CXX_COMPILER_LAUNCHER=ccache

# Runs one stage's tests (`ctest_stage NAME BUILD-DIR CTEST-ARGS...`) and ends with one line naming
# the tests that needed a rerun. Only a test labelled `rerun` (its reason written beside the label)
# gets a second run; any other failure, or a second one, fails the run.
ctest_stage() {
  local stage=$1 dir=$2
  shift 2
  local failed=() name allowed
  if ctest --test-dir "$dir" --output-on-failure --timeout 600 "$@"; then
    echo "$stage: tests that needed a rerun: none"
    return 0
  fi
  mapfile -t failed < <(cut -d: -f2- "$dir/Testing/Temporary/LastTestsFailed.log")
  allowed=$(ctest --test-dir "$dir" -N -L rerun | sed -n 's/^ *Test *#[0-9]*: //p')
  for name in "${failed[@]}"; do
    if ! grep -qxF -- "$name" <<<"$allowed"; then
      echo "$stage: failed, and not labelled rerun: ${failed[*]}"
      echo "$stage: tests that needed a rerun: none"
      return 1
    fi
  done
  if ! ctest --test-dir "$dir" --output-on-failure --timeout 600 --rerun-failed "$@"; then
    echo "$stage: failed twice: ${failed[*]}"
    echo "$stage: tests that needed a rerun: ${failed[*]}"
    return 1
  fi
  echo "$stage: tests that needed a rerun: ${failed[*]}"
}

cmake -S . -B build -G Ninja -DPANDREL_WERROR=ON
cmake --build build
ctest_stage main build -LE realstack -j "$jobs"
# The real-stack tier on its own: a QEMU guest (software emulation) with the kernel's Bluetooth
# stack and bluetoothd; it skips only where no guest can start at all.
ctest_stage realstack build -L realstack

# Release (-O3) with GCC, the build type most people pick: its optimiser warns where -O2 does not.
cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DPANDREL_WERROR=ON
cmake --build build-release --target pandrel_unit_tests
ctest_stage release build-release -L unit -j "$jobs"

cmake -S . -B build-asan -G Ninja -DPANDREL_SANITIZE=ON -DPANDREL_WERROR=ON
cmake --build build-asan --target pandrel_unit_tests
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest_stage asan build-asan -L unit -j "$jobs"

CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DPANDREL_FUZZ=ON -DPANDREL_WERROR=ON
cmake --build build-fuzz --target pandrel_fuzzers
ctest_stage fuzz build-fuzz -L fuzz -j "$jobs"

# ThreadSanitizer over the tests that race platform threads against the BLE module, and over the
# BlueZ implementation (alone and under the module) against the sim. Built with clang: GCC's
# -fsanitize=thread sets off false -Wmaybe-uninitialized warnings in the bridge. GLib is not
# instrumented: the copies and allocations it makes on its own threads are not checked.
CC=clang CXX=clang++ cmake -S . -B build-tsan -G Ninja -DPANDREL_TSAN=ON -DPANDREL_WERROR=ON
cmake --build build-tsan --target ble_tests bluez_test bluez_status_test integration_dbusmock_test integration_test pandrel-sim
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 ignore_noninstrumented_modules=1" \
  ctest_stage tsan build-tsan -L 'ble|bluez|integration' -j "$jobs"

# The Windows build, cross-compiled with MinGW-w64, its tests run under Wine: a prefix of its own
# inside the build tree and one persistent wineserver for the whole stage
# (tests/support/wine_session.sh), stopped on every way out. The prefix is made before the build,
# whose test discovery runs the test programs.
(
  source tests/support/wine_session.sh
  trap wine_session_stop EXIT
  wine_session_start "$PWD/build-windows/wine-prefix"
  cmake -S . -B build-windows -G Ninja --toolchain cmake/toolchains/mingw-w64-x86_64.cmake \
    -DPANDREL_WERROR=ON
  cmake --build build-windows
  ctest_stage windows build-windows -j "$jobs"
  # The same pictures through both builds' pandrel-wallpaper-convert: the same pixels.
  /usr/bin/python3 tests/platform/wic/compare_with_linux.py build/windows/platform/pandrel-wallpaper-convert \
    build-windows/windows/platform/pandrel-wallpaper-convert.exe
)
