#!/usr/bin/env bash
# Installs what is missing, builds Pandrel and runs its main job.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake -S . -B build -G Ninja
cmake --build build
# The desktop host is not built yet: until it is, this runs the bridge's benchmark.
exec build/bench/bridge_bench
