#!/usr/bin/env bash
# chooser_test.sh PROBE.exe: the Win32 chooser under Wine on this display, driven by xdotool: a
# file whose name is not ASCII picked from the list, then a cancel. Run through with-display.sh.
set -euo pipefail
probe=$1
folder=$(mktemp -d)
trap 'rm -rf "$folder"' EXIT
name="Überprüfung 日本.txt"
echo text >"$folder/$name"
cd "$folder"

# Shows the chooser, moves it to the folder and presses the keys once it has the focus, prints
# what the probe gave back.
choose() {
  wine "$probe" >chosen.txt &
  local pid=$! window
  window=$(timeout 60 xdotool search --sync --onlyvisible --name '^Open$' | head -1)
  xdotool windowfocus --sync "$window"
  # The dialog opens where it was last left: a folder's name and Return move it here first.
  xdotool type --delay 20 "$(winepath -w "$folder")"
  xdotool key --delay 200 Return "$@"
  wait "$pid"
  tr -d "\r" <chosen.txt  # the C runtime writes text with CR LF
}

# Shift+Tab moves from the name box into the list, End selects its last (only) file.
picked=$(choose shift+Tab End Return)
expected="chosen:$(winepath -w "$folder/$name")"
[ "$picked" = "$expected" ] || { echo "picked [$picked], expected [$expected]" >&2; exit 1; }
cancelled=$(choose Escape)
[ "$cancelled" = "chosen:" ] || { echo "cancel gave [$cancelled]" >&2; exit 1; }
echo "chooser: picked and cancelled as expected"
