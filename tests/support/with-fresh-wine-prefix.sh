#!/usr/bin/env bash
# with-fresh-wine-prefix.sh PREFIX COMMAND...: runs COMMAND with WINEPREFIX a new prefix of its own
# and a wineserver of its own, both gone on every way out. A prefix shared with other tests would
# not do for windows: its desktop belongs to whichever program started it first, with that
# program's display or none.
set -euo pipefail
source "$(dirname "$0")/wine_session.sh"
prefix=$1
shift
rm -rf "$prefix"
trap 'wine_session_stop; rm -rf "$prefix"' EXIT
wine_session_start "$prefix"
"$@"
