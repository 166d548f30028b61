#!/usr/bin/env bash
# Builds and runs the BlueZ benchmark: the platform, a bare GDBus client and python3-bleak doing the
# same writes and notifications against the simulated Q5 on a private bus, ratios from one run.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake -S . -B build -G Ninja
cmake --build build --target bluez_bench
exec build/bench/bluez_bench
