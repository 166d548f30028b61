#!/usr/bin/env bash
# chooser_test.sh PROBE.exe: the Win32 chooser under Wine on this display, driven by xdotool: a
# file whose name is not ASCII picked from the list, one in a folder below named in the name box
# (the current directory stays where it was), then a cancel. Run through with-display.sh and
# with-fresh-wine-prefix.sh.
set -euo pipefail
probe=$1
support=$(cd "$(dirname "$0")/../../support" && pwd)
search_window=$support/search-window.sh
wine=$support/wine.sh
folder=$(mktemp -d)
trap 'rm -rf "$folder"' EXIT
name="Überprüfung 日本.txt"
echo text >"$folder/$name"
mkdir "$folder/below"
echo text >"$folder/below/named.txt"
cd "$folder"

# Shows the chooser, presses the keys once it has the focus, prints what the probe gave back.
choose() {
  # Without a remembered folder the dialog opens in the current one, this folder.
  "$wine" reg delete 'HKCU\Software\Microsoft\Windows\CurrentVersion\Explorer\ComDlg32' /f \
    >/dev/null 2>&1 || true
  "$wine" "$probe" >chosen.txt &
  local pid=$! window
  window=$("$search_window" --sync --onlyvisible --name '^Open$' | head -1)
  [ -n "$window" ] || { echo "no chooser window" >&2; return 1; }
  xdotool windowfocus --sync "$window"
  echo "chooser window $window focused" >&2
  xdotool key --delay 200 "$@"
  wait "$pid"
  tr -d "\r" <chosen.txt  # the C runtime writes text with CR LF
}

# Shift+Tab moves from the name box into the list, End selects its last (only) file.
here="directory:$("$wine" winepath -w "$folder")"
picked=$(choose shift+Tab End Return)
expected="chosen:$("$wine" winepath -w "$folder/$name")"$'\n'"$here"
[ "$picked" = "$expected" ] || { echo "picked [$picked], expected [$expected]" >&2; exit 1; }
# The name box has the focus when the dialog opens.
picked=$(choose b e l o w backslash n a m e d period t x t Return)
expected="chosen:$("$wine" winepath -w "$folder/below/named.txt")"$'\n'"$here"
[ "$picked" = "$expected" ] || { echo "picked [$picked], expected [$expected]" >&2; exit 1; }
cancelled=$(choose Escape)
[ "$cancelled" = "chosen:"$'\n'"$here" ] || { echo "cancel gave [$cancelled]" >&2; exit 1; }
echo "chooser: picked and cancelled as expected"
