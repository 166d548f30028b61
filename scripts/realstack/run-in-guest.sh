#!/usr/bin/env bash
# Runs COMMAND inside a QEMU guest on the real Linux Bluetooth stack: Debian's kernel with two
# virtual LE controllers on one link (btvirt), a system D-Bus daemon and the real bluetoothd
# driving hci0 and hci1, both powered. The guest sees this machine's root file system read-only
# (so COMMAND may name anything built here) and runs COMMAND in the current directory.
#
#   run-in-guest.sh [--log FILE] [--timeout SECONDS] [--writable DIR] [--] COMMAND...
#
# DIR (made if missing) is writable in the guest at the same path, for what COMMAND leaves behind;
# everything else but /tmp and /run is read-only there.
# COMMAND's output comes back live; its exit status is this script's. The guest's log (kernel,
# btvirt, bluetoothd, dbus-daemon) is written to FILE (default ./realstack-guest.log). Exit status
# 77 means this machine cannot run a guest at all; 124 means the command or the guest timed out.
# REALSTACK_BLUETOOTHD_OPTIONS adds options to bluetoothd's command line (e.g. -d, -P battery).
set -euo pipefail

log="$PWD/realstack-guest.log"
timeout_s=300
writable=""
while [ $# -gt 0 ]; do
  case "$1" in
    --log) log="$(realpath -m "$2")"; shift 2 ;;
    --timeout) timeout_s="$2"; shift 2 ;;
    --writable) writable="$(realpath -m "$2")"; shift 2 ;;
    --) shift; break ;;
    -*) echo "run-in-guest: unknown option $1" >&2; exit 2 ;;
    *) break ;;
  esac
done
[ $# -gt 0 ] || { echo "usage: run-in-guest.sh [--log FILE] [--timeout SECONDS] [--writable DIR] [--] COMMAND..." >&2; exit 2; }
here="$(cd "$(dirname "$0")" && pwd)"

skip() { echo "SKIPPED: the real-stack guest cannot run on this machine: $*" >&2; exit 77; }
qemu=$(command -v qemu-system-x86_64) || skip "qemu-system-x86_64 is not installed (qemu-system-x86)"
# ldd fails on a static executable, which the initramfs needs.
{ [ -x /bin/busybox ] && ! ldd /bin/busybox >/dev/null 2>&1; } || skip "no static /bin/busybox (busybox-static)"
for tool in btvirt dbus-daemon dbus-send modprobe /usr/libexec/bluetooth/bluetoothd; do
  command -v "$tool" >/dev/null || skip "$tool is missing (bluez, bluez-test-tools, dbus, kmod)"
done
# The newest installed Debian kernel whose modules are present.
kernel=""
for image in $(ls -1 /boot/vmlinuz-* 2>/dev/null | sort -V -r); do
  version=${image#/boot/vmlinuz-}
  if [ -d "/lib/modules/$version" ] && [ -r "$image" ]; then kernel=$image; break; fi
done
[ -n "$kernel" ] || skip "no readable /boot/vmlinuz-* with its /lib/modules (linux-image-amd64)"
for module in virtio_pci 9pnet_virtio 9p bluetooth hci_vhci af_alg algif_hash algif_skcipher cmac ecb; do
  modprobe -S "$version" --show-depends "$module" >/dev/null 2>&1 ||
    skip "kernel $version has no module $module"
done

work=$(mktemp -d "${TMPDIR:-/tmp}/realstack.XXXXXX")
qemu_pid=""
tail_pid=""
cleanup() {
  [ -n "$tail_pid" ] && kill "$tail_pid" 2>/dev/null || true
  [ -n "$qemu_pid" ] && kill -9 "$qemu_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
share="$work/share"
mkdir -p "$share" "$work/initramfs"/{bin,modules}

# The command, run by the guest in this directory.
{
  printf 'cd %q || exit 126\n' "$PWD"
  printf 'exec'; printf ' %q' "$@"; printf '\n'
} > "$share/command.sh"
echo "$timeout_s" > "$share/timeout"
# The project's own tree goes in as a share of its own: it may lie under /tmp or /run, which the
# guest covers with tmpfs.
project="$(cd "$here/../.." && pwd)"
echo "$project" > "$share/project"
echo "${REALSTACK_BLUETOOTHD_OPTIONS:-}" > "$share/bluetoothd-options"
writable_device=()
if [ -n "$writable" ]; then
  mkdir -p "$writable"
  echo "$writable" > "$share/writable"
  writable_device=(-fsdev "local,id=writable,path=$writable,security_model=none,multidevs=remap"
                   -device virtio-9p-pci,fsdev=writable,mount_tag=writable)
fi
: > "$share/output"

# The initramfs: busybox and the modules that reach the host's root over 9p. Everything else the
# guest loads from that root with its own modprobe.
initramfs="$work/initramfs"
cp /bin/busybox "$initramfs/bin/busybox"
for module in virtio_pci 9pnet_virtio 9p; do
  modprobe -S "$version" --show-depends "$module" | awk '$1 == "insmod" { print $2 }'
done | awk '!seen[$0]++' | while read -r path; do
  case "$path" in
    *.ko) cp "$path" "$initramfs/modules/" ;;
    *.ko.xz) xz -dc "$path" > "$initramfs/modules/$(basename "${path%.xz}")" ;;
    *) echo "run-in-guest: cannot unpack module $path" >&2; exit 1 ;;
  esac
  basename "${path%.xz}" >> "$initramfs/modules.order"
done
sed "s|@GUEST_STACK@|$here/guest-stack.sh|" "$here/guest-init.sh" > "$initramfs/init"
chmod +x "$initramfs/init"
(cd "$initramfs" && find . -print0 | cpio --null -o -H newc --quiet) | gzip -1 > "$work/initrd.gz"

mkdir -p "$(dirname "$log")"
echo "Guest: $kernel under TCG; guest log: $log" >&2
tail -n +1 -F "$share/output" 2>/dev/null &
tail_pid=$!
status=0
timeout -k 5 $((timeout_s + 90)) "$qemu" \
  -machine q35 -accel tcg,thread=multi -cpu max -smp 2 -m 1536 \
  -nodefaults -no-user-config -display none -no-reboot \
  -kernel "$kernel" -initrd "$work/initrd.gz" \
  -append "console=ttyS0 loglevel=4 panic=-1 rdinit=/init" \
  -serial "file:$work/console.log" \
  -fsdev local,id=hostroot,path=/,security_model=none,readonly=on,multidevs=remap \
  -device virtio-9p-pci,fsdev=hostroot,mount_tag=hostroot \
  -fsdev local,id=share,path="$share",security_model=none,multidevs=remap \
  -device virtio-9p-pci,fsdev=share,mount_tag=share \
  -fsdev local,id=project,path="$project",security_model=none,readonly=on,multidevs=remap \
  -device virtio-9p-pci,fsdev=project,mount_tag=project \
  "${writable_device[@]}" \
  </dev/null &
qemu_pid=$!
wait "$qemu_pid" || status=$?
qemu_pid=""
sleep 0.3
kill "$tail_pid" 2>/dev/null || true
wait "$tail_pid" 2>/dev/null || true
tail_pid=""

{
  echo "=== console ($kernel) ==="
  cat "$work/console.log" 2>/dev/null || true
  echo "=== stack ==="
  cat "$share/guest.log" 2>/dev/null || true
} > "$log"

if [ -s "$share/status" ]; then
  exit "$(cat "$share/status")"
fi
if [ "$status" -eq 124 ] || [ "$status" -eq 137 ]; then
  echo "run-in-guest: the guest did not finish within $((timeout_s + 90)) s; see $log" >&2
  exit 124
fi
echo "run-in-guest: the guest stopped before the command finished (qemu status $status); see $log" >&2
tail -n 20 "$work/console.log" >&2 2>/dev/null || true
exit 125
