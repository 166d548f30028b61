#!/usr/bin/env bash
# with-fresh-wine-prefix.sh PREFIX COMMAND...: runs COMMAND with WINEPREFIX a new prefix of its own
# and a wineserver of its own, stopped by its process id on every way out. A prefix shared with
# other tests would not do for windows: its desktop belongs to whichever program started it first,
# with that program's display or none.
set -euo pipefail
prefix=$1
shift
rm -rf "$prefix"
mkdir -p "$prefix"
export WINEPREFIX=$prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
wineserver -p -f &
server=$!
# Wine's own processes (services, devices, the desktop) outlive a server that is simply killed:
# they are ended with it, this prefix's only.
trap 'wineboot --end-session --shutdown --force --kill || true; wineserver -k || true
      kill "$server" 2>/dev/null || true; wait "$server" 2>/dev/null || true; rm -rf "$prefix"' EXIT
wineboot --init
"$@"
