#!/usr/bin/env bash
# Builds a React Native application folder into what Pandrel loads:
#   scripts/bundle-app.sh APP_DIR OUT_DIR
# writes OUT_DIR/index.windows.bundle, its source map and OUT_DIR/assets/ (OUT_DIR outside APP_DIR;
# only what an earlier run wrote is ever removed). `react-native`,
# react-native-web, react and react-dom come from Pandrel's locked set (js/package-lock.json),
# installed into js/node_modules on first use and again only when the lockfile changes.
set -euo pipefail
if [ $# -ne 2 ]; then
  echo "usage: $0 APP_DIR OUT_DIR" >&2
  exit 2
fi
js=$(cd "$(dirname "$0")/../js" && pwd)
stamp=$js/node_modules/.pandrel-npm-ci
stale() { [ ! -e "$stamp" ] || [ "$js/package-lock.json" -nt "$stamp" ] || [ "$js/package.json" -nt "$stamp" ]; }
if stale; then
  # One install at a time, however many bundles are built at once.
  exec 9<"$js/package-lock.json"
  flock 9
  if stale; then
    (cd "$js" && npm ci --no-audit --no-fund --loglevel=error >&2)
    touch "$stamp"
  fi
  exec 9<&-
fi
exec node "$js/bundle-app.mjs" "$1" "$2"
