#!/usr/bin/env bash
# Builds the program, the echo sample and the bare reference window, and runs the start-up
# benchmark under its own Xvfb with the simulated Q5 on a private bus. Arguments go to
# bench/startup_bench.py (--rounds N).
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build -G Ninja
cmake --build build --target pandrel echo_sample bare_webview pandrel-sim
exec tests/support/with-display.sh tests/ble/bluez/with-sim.sh /usr/bin/python3 bench/startup_bench.py build "$@"
