#!/usr/bin/env bash
# The development loop for your React Native application:
#   scripts/dev.sh [--built BUILD_DIR] APP_DIR [-- SIM_OPTIONS...]
# Builds Pandrel's development start and the sim (as scripts/run.sh builds the program: no tests),
# bundles APP_DIR as a development build (React's development build, __DEV__ true, a source map),
# and shows it in Pandrel's window, with the simulated Q5 on a private bus where no BlueZ answers
# (SIM_OPTIONS go to it). Every save of a source rebuilds and reloads the application; errors show
# over the window; the application's console lines come on standard output. Ctrl+C or SIGTERM
# ends the program, the watcher and the sim. --built BUILD_DIR: use the programs already built
# there and build nothing.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
usage() {
  echo "usage: $0 [--built BUILD_DIR] APP_DIR [-- SIM_OPTIONS...]" >&2
  exit 2
}
built=""
if [ "${1:-}" = --built ]; then
  [ $# -ge 2 ] || usage
  built=$(cd "$2" && pwd)
  shift 2
fi
[ $# -ge 1 ] && [ -d "$1" ] || usage
app=$(cd "$1" && pwd)
shift
if [ $# -gt 0 ]; then
  [ "$1" = -- ] || usage
  shift
fi

if [ -z "$built" ]; then
  (cd "$root" && scripts/install-deps.sh && cmake -S . -B build -G Ninja >&2 &&
    cmake --build build --target pandrel-dev pandrel-sim >&2)
  built=$root/build
fi
"$root/scripts/js-packages.sh"

out=$(mktemp -d "${TMPDIR:-/tmp}/pandrel-dev.XXXXXX")
sim_started=""
cleanup() {
  [ -n "$sim_started" ] && "$root/scripts/start-sim.sh" --stop
  rm -rf "$out"
}
trap cleanup EXIT
# Standard output is the application's console: what is said here goes to standard error.
if ! gdbus introspect --system --dest org.bluez --object-path / >/dev/null 2>&1; then
  echo "No BlueZ on the system bus: starting the simulated Q5 on a private bus." >&2
  eval "$(PANDREL_SIM="$built/sim/pandrel-sim" "$root/scripts/start-sim.sh" "$@")"
  sim_started=1
  echo "To reach the sim from another shell: export DBUS_SYSTEM_BUS_ADDRESS=$DBUS_SYSTEM_BUS_ADDRESS" >&2
fi

PANDREL_DEV_PROGRAM="$built/app/pandrel-dev" node "$root/js/bundle-app.mjs" --development "$app" "$out" &
loop=$!
# The loop ends the program before it ends itself; the sim goes after both.
trap 'kill -TERM "$loop" 2>/dev/null || true' TERM INT HUP
status=0
while kill -0 "$loop" 2>/dev/null; do
  if wait "$loop"; then status=0; else status=$?; fi
done
exit "$status"
