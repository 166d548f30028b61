#!/usr/bin/env bash
# Runs a command against a private bus with the simulated Q5 on it (DBUS_SYSTEM_BUS_ADDRESS set).
set -euo pipefail
root="$(cd "$(dirname "$0")/../../.." && pwd)"
eval "$("$root/scripts/start-sim.sh")"
trap '"$root/scripts/start-sim.sh" --stop' EXIT
"$@"
