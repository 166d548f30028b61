#!/usr/bin/env bash
# Builds a React Native application folder into what Pandrel loads:
#   scripts/bundle-app.sh APP_DIR OUT_DIR
# writes OUT_DIR/index.windows.bundle, its source map and OUT_DIR/assets/ (OUT_DIR outside APP_DIR;
# only what an earlier run wrote is ever removed). `react-native`,
# react-native-web, react and react-dom come from Pandrel's locked set (js/package-lock.json),
# installed into js/node_modules on first use (from npm's local cache where it has them, without
# the development packages) and again only when the lockfile changes.
set -euo pipefail
if [ $# -ne 2 ]; then
  echo "usage: $0 APP_DIR OUT_DIR" >&2
  exit 2
fi
scripts=$(cd "$(dirname "$0")" && pwd)
"$scripts/js-packages.sh"
exec node "$scripts/../js/bundle-app.mjs" "$1" "$2"
