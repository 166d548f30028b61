#!/usr/bin/env bash
# Installs what bundling needs of Pandrel's locked set of JavaScript packages (js/package-lock.json)
# into js/node_modules on first use and again only when the lockfile changes: from npm's local cache
# where it has them, without the development packages. The build's own install (the tests' typecheck
# needs those too) installs everything and leaves .pandrel-npm-ci; either does for bundling. One
# install at a time, however many bundles are built at once.
set -euo pipefail
js=$(cd "$(dirname "$0")/../js" && pwd)
stamp=$js/node_modules/.pandrel-npm-ci-bundler
fresh() { [ -e "$1" ] && [ ! "$js/package-lock.json" -nt "$1" ] && [ ! "$js/package.json" -nt "$1" ]; }
stale() { ! fresh "$stamp" && ! fresh "$js/node_modules/.pandrel-npm-ci"; }
if stale; then
  exec 9<"$js/package-lock.json"
  flock 9
  if stale; then
    (cd "$js" && npm ci --prefer-offline --omit=dev --no-audit --no-fund --loglevel=error >&2)
    touch "$stamp"
  fi
fi
