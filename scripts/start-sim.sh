#!/usr/bin/env bash
# Starts a private system-like D-Bus daemon and the simulated Q5 on it, and prints shell
# assignments for them:   eval "$(scripts/start-sim.sh [sim options...])"
#   DBUS_SYSTEM_BUS_ADDRESS  point Pandrel (or bluetoothctl, bleak) at the sim
#   PANDREL_BUS_PID, PANDREL_SIM_PID, PANDREL_SIM_DIR
# Stop them with:          scripts/start-sim.sh --stop   (uses those variables)
# The sim binary is build/sim/pandrel-sim unless PANDREL_SIM names another.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"

if [ "${1:-}" = --stop ]; then
  [ -n "${PANDREL_SIM_PID:-}" ] && kill "$PANDREL_SIM_PID" 2>/dev/null || true
  [ -n "${PANDREL_BUS_PID:-}" ] && kill "$PANDREL_BUS_PID" 2>/dev/null || true
  [ -n "${PANDREL_SIM_DIR:-}" ] && rm -rf "$PANDREL_SIM_DIR"
  exit 0
fi

sim="${PANDREL_SIM:-$root/build/sim/pandrel-sim}"
[ -x "$sim" ] || { echo "start-sim.sh: $sim is missing (build first)" >&2; exit 1; }
dir="$(mktemp -d "${TMPDIR:-/tmp}/pandrel-sim.XXXXXX")"
chmod 700 "$dir"
{ read -r address; read -r bus_pid; } < <(dbus-daemon --config-file="$root/sim/bus.conf" \
  --address="unix:dir=$dir" --fork --print-address=1 --print-pid=1 2>/dev/null)
setsid "$sim" --bus "$address" "$@" >"$dir/sim.log" 2>&1 </dev/null &
sim_pid=$!
for _ in $(seq 100); do
  grep -q '^ready$' "$dir/sim.log" 2>/dev/null && break
  if ! kill -0 "$sim_pid" 2>/dev/null; then
    cat "$dir/sim.log" >&2; kill "$bus_pid"; rm -rf "$dir"; exit 1
  fi
  sleep 0.1
done
grep -q '^ready$' "$dir/sim.log" || { echo "start-sim.sh: the sim did not start" >&2; kill "$sim_pid" "$bus_pid"; exit 1; }
printf 'export DBUS_SYSTEM_BUS_ADDRESS=%q\nexport PANDREL_BUS_PID=%s\nexport PANDREL_SIM_PID=%s\nexport PANDREL_SIM_DIR=%q\n' \
  "$address" "$bus_pid" "$sim_pid" "$dir"
