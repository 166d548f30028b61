# Sourced by the scripts that run Windows programs under Wine: one prefix and one persistent
# wineserver for every Wine process that follows (without it each process starts and stops a
# server of its own).
#   wine_session_start PREFIX  exports WINEPREFIX and Wine's quiet settings, makes the prefix when
#                              missing, starts the server and readies the prefix
#   wine_session_stop          ends Wine's own processes and the server, this prefix's only
wine_session_wine=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/wine.sh

wine_session_start() {
  export WINEPREFIX=$1 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
  mkdir -p "$WINEPREFIX"
  # Without -f the server returns once it listens, so no process after it starts a server of its
  # own (one that would go after three idle seconds, under the feet of the next process to start).
  # Status 2: a server left running in this prefix (maybe one that is about to go), ended first.
  local status=0
  wineserver -p || status=$?
  if ((status == 2)); then
    echo "wine_session_start: ending the wineserver left running for $WINEPREFIX" >&2
    wineserver -k || true
    wineserver -w
    wineserver -p
  elif ((status != 0)); then
    return "$status"
  fi
  wine_session_prefix=$WINEPREFIX
  "$wine_session_wine" wineboot --init
}

wine_session_stop() {
  [[ -n ${wine_session_prefix:-} ]] || return 0
  # Wine's own processes (services, devices, the desktop) outlive a server that is simply killed:
  # they are ended first.
  WINEPREFIX=$wine_session_prefix "$wine_session_wine" wineboot --end-session --shutdown --force \
    --kill || true
  WINEPREFIX=$wine_session_prefix wineserver -k || true
  WINEPREFIX=$wine_session_prefix wineserver -w || true
  wine_session_prefix=
}
