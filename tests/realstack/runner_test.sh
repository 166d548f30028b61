#!/usr/bin/env bash
# The guest runner's contract: the command's exit status comes back, a command that outlives its
# timeout ends with 124, and the guest log shows the real bluetoothd driving both controllers.
set -u
runner="$1"
log_dir="$2"
failures=0
check() {  # check WHAT EXPECTED ACTUAL
  if [ "$2" = "$3" ]; then echo "PASS $1"; else echo "FAIL $1: expected $2, got $3"; failures=$((failures + 1)); fi
}

"$runner" --log "$log_dir/runner-status.log" --timeout 60 -- sh -c 'test -S /run/dbus/system_bus_socket && exit 3'
status=$?
[ "$status" -eq 77 ] && exit 77
check "exit status of the command" 3 "$status"
check "log shows bluetoothd" yes "$(grep -q 'bluetoothd pid [0-9]*: /usr/libexec/bluetooth/bluetoothd' "$log_dir/runner-status.log" && echo yes)"
check "log shows both adapters powered" 2 "$(grep -c 'hci[01] powered' "$log_dir/runner-status.log")"

"$runner" --log "$log_dir/runner-timeout.log" --timeout 3 -- sleep 60
check "a command past its timeout" 124 "$?"

[ "$failures" -eq 0 ]
