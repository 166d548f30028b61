#!/usr/bin/env bash
# Installs what is missing, builds Pandrel and starts it (build/app/pandrel). Where the simulated Q5
# stands in, the arguments go to it: scripts/run.sh --set q5.drop_after_ms=6000
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake -S . -B build -G Ninja
# Only what the main job needs: the program with its bundle and font, and the sim. The tests and
# benchmarks are built by scripts/test.sh.
cmake --build build --target pandrel q5_console pandrel-sim

# Without BlueZ on the system bus (no radio here), Pandrel talks to the simulated Q5 on a private bus.
if ! gdbus introspect --system --dest org.bluez --object-path / >/dev/null 2>&1; then
  echo "No BlueZ on the system bus: starting the simulated Q5 on a private bus."
  eval "$(scripts/start-sim.sh "$@")"
  trap 'scripts/start-sim.sh --stop' EXIT
  echo "To reach the sim from another shell: export DBUS_SYSTEM_BUS_ADDRESS=$DBUS_SYSTEM_BUS_ADDRESS"
fi
build/app/pandrel
