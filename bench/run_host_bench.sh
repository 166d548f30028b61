#!/usr/bin/env bash
# Builds and runs the host benchmark under its own Xvfb.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build -G Ninja
cmake --build build --target host_bench
exec xvfb-run -a -s "-screen 0 1280x1024x24" build/bench/host_bench
