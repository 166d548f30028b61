#!/bin/bash
# Runs inside the guest, chrooted into the host's root: brings up the Bluetooth stack (modules,
# system bus, btvirt's two LE controllers, the real bluetoothd), powers hci0 and hci1, runs the
# command that run-in-guest.sh left in SHARE and records its exit status there.
share=$1
export PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin HOME=/tmp LANG=C.UTF-8
exec >>"$share/guest.log" 2>&1
set -u

note() { echo "[guest $(cut -d' ' -f1 /proc/uptime)s] $*"; }
finish() { echo "$1" > "$share/status"; }
# wait_for SECONDS DESCRIPTION COMMAND...: polls COMMAND every 0.2 s.
wait_for() {
  local limit=$(( $1 * 5 )) what=$2; shift 2
  for ((i = 0; i < limit; i++)); do "$@" >/dev/null 2>&1 && return 0; sleep 0.2; done
  note "timed out waiting for $what"
  return 1
}
bluez_call() {
  dbus-send --system --print-reply --reply-timeout=5000 --dest=org.bluez "$@"
}
powered() {
  bluez_call "/org/bluez/$1" org.freedesktop.DBus.Properties.Get string:org.bluez.Adapter1 string:Powered |
    grep -q 'boolean true'
}

note "kernel $(uname -r); $(/usr/libexec/bluetooth/bluetoothd --version | sed 's/^/bluetoothd /')"
# The crypto user interface is what btvirt needs for every controller after the first.
modprobe -a bluetooth hci_vhci af_alg algif_hash algif_skcipher cmac ecb || { finish 125; exit; }

mkdir -p /run/dbus
dbus-daemon --system --fork --print-address=1 || { finish 125; exit; }
wait_for 20 "the system bus" test -S /run/dbus/system_bus_socket || { finish 125; exit; }

btvirt -L -l2 &
btvirt_pid=$!
wait_for 20 "hci0 and hci1" test -e /sys/class/bluetooth/hci1 || { finish 125; exit; }

/usr/libexec/bluetooth/bluetoothd -n -E $(cat "$share/bluetoothd-options" 2>/dev/null) &
bluetoothd_pid=$!
adapter_known() { bluez_call "/org/bluez/$1" org.freedesktop.DBus.Properties.Get string:org.bluez.Adapter1 string:Address; }
for adapter in hci0 hci1; do
  wait_for 30 "bluetoothd to present $adapter" adapter_known "$adapter" || { finish 125; exit; }
  bluez_call "/org/bluez/$adapter" org.freedesktop.DBus.Properties.Set \
    string:org.bluez.Adapter1 string:Powered variant:boolean:true >/dev/null
  wait_for 30 "$adapter to power on" powered "$adapter" || { finish 125; exit; }
  note "$adapter powered, address $(adapter_known "$adapter" | awk -F'"' '/string/ { print $2 }')"
done
# Read once bluetoothd answers on the bus, long after the fork has become bluetoothd.
note "bluetoothd pid $bluetoothd_pid: $(readlink /proc/$bluetoothd_pid/exe)"

note "running: $(tail -n 1 "$share/command.sh")"
timeout -k 5 "$(cat "$share/timeout")" bash "$share/command.sh" >>"$share/output" 2>&1 </dev/null
status=$?
note "command exited with status $status"
finish "$status"

kill "$bluetoothd_pid" "$btvirt_pid" 2>/dev/null
wait "$bluetoothd_pid" 2>/dev/null
note "kernel messages:"
dmesg | tail -n 30
