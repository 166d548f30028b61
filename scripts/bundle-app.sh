#!/usr/bin/env bash
# Builds a React Native application folder into what Pandrel loads:
#   scripts/bundle-app.sh APP_DIR OUT_DIR
# writes OUT_DIR/index.windows.bundle, its source map and OUT_DIR/assets/. `react-native`,
# react-native-web, react and react-dom come from Pandrel's locked set (js/package-lock.json),
# installed into js/node_modules on first use (from npm's local cache where it has them, without
# the development packages) and again only when the lockfile changes.
set -euo pipefail
if [ $# -ne 2 ]; then
  echo "usage: $0 APP_DIR OUT_DIR" >&2
  exit 2
fi
js=$(cd "$(dirname "$0")/../js" && pwd)
# The bundler's own install leaves the development packages out; the build's (the tests' typecheck
# needs them) installs everything and leaves .pandrel-npm-ci. Either does for bundling.
stamp=$js/node_modules/.pandrel-npm-ci-bundler
fresh() { [ -e "$1" ] && [ ! "$js/package-lock.json" -nt "$1" ] && [ ! "$js/package.json" -nt "$1" ]; }
stale() { ! fresh "$stamp" && ! fresh "$js/node_modules/.pandrel-npm-ci"; }
if stale; then
  # One install at a time, however many bundles are built at once.
  exec 9<"$js/package-lock.json"
  flock 9
  if stale; then
    (cd "$js" && npm ci --prefer-offline --omit=dev --no-audit --no-fund --loglevel=error >&2)
    touch "$stamp"
  fi
  exec 9<&-
fi
exec node "$js/bundle-app.mjs" "$1" "$2"
