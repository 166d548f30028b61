#!/usr/bin/env bash
# search-window.sh ARGS...: `xdotool search ARGS...`, started again when it died of BadWindow. It
# walks the whole window tree, and stops on the X error when a window (WebKit's and GTK's
# short-lived ones) goes away under it; any other failure is its own.
set -uo pipefail
errors=$(mktemp)
trap 'rm -f "$errors"' EXIT
for ((try = 1; ; try++)); do
  found=$(xdotool search "$@" 2>"$errors")
  status=$?
  if ((status == 0)) || ! grep -q 'BadWindow' "$errors" || ((try == 20)); then
    cat "$errors" >&2
    [ -n "$found" ] && printf '%s\n' "$found"
    exit "$status"
  fi
done
