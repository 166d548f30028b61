#!/usr/bin/env bash
# Installs what is missing, builds Pandrel and starts it (build/app/pandrel).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake -S . -B build -G Ninja
cmake --build build

# --- Environment of the run (the simulated Q5 on a private bus goes here). ---

exec build/app/pandrel
