#!/usr/bin/env bash
# run_in_fresh_prefix.sh PREFIX TEST.exe: the test under Wine in a new prefix of its own, with a
# wineserver of its own, stopped by its process id on every way out.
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
wine "$@"
