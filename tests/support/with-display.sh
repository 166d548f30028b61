#!/usr/bin/env bash
# with-display.sh COMMAND...: runs COMMAND on an Xvfb display of its own. Xvfb picks the free display
# number itself (-displayfd), so tests started at the same moment never collide, as they can with
# xvfb-run -a. -noreset: by default Xvfb resets when its last client leaves, and drops a client
# that connects meanwhile ("Can't open display"), as one does right after a test's program ends.
set -euo pipefail
fifo=$(mktemp -u)
mkfifo "$fifo"
Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp -noreset 3>"$fifo" >/dev/null 2>&1 &
xvfb=$!
cleanup() {
  kill "$xvfb" 2>/dev/null || true
  wait "$xvfb" 2>/dev/null || true
  rm -f "$fifo"
}
trap cleanup EXIT
display=""
read -r -t 30 display <"$fifo" || true
if [ -z "$display" ]; then
  echo "with-display: Xvfb did not start" >&2
  exit 1
fi
export DISPLAY=":$display"
status=0
"$@" || status=$?
exit "$status"
