#!/usr/bin/env bash
# Builds and runs the host benchmark under its own Xvfb.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build -G Ninja
cmake --build build --target host_bench
exec tests/support/with-display.sh build/bench/host_bench
