#!/usr/bin/env bash
# Runs a command against a private bus with the simulated Q5 on it (DBUS_SYSTEM_BUS_ADDRESS set):
#   with-sim.sh [--set KEY=VALUE]... COMMAND...   (each --set is a scenario setting of the sim)
set -euo pipefail
root="$(cd "$(dirname "$0")/../../.." && pwd)"
sets=()
while [ "${1:-}" = --set ]; do
  sets+=(--set "$2")
  shift 2
done
eval "$("$root/scripts/start-sim.sh" "${sets[@]}")"
trap '"$root/scripts/start-sim.sh" --stop' EXIT
"$@"
