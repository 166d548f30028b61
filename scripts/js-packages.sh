#!/usr/bin/env bash
# Installs Pandrel's locked set of JavaScript packages (js/package-lock.json) into js/node_modules
# on first use and again only when the lockfile changes; one install at a time, however many
# bundles are built at once.
set -euo pipefail
js=$(cd "$(dirname "$0")/../js" && pwd)
stamp=$js/node_modules/.pandrel-npm-ci
stale() { [ ! -e "$stamp" ] || [ "$js/package-lock.json" -nt "$stamp" ] || [ "$js/package.json" -nt "$stamp" ]; }
if stale; then
  exec 9<"$js/package-lock.json"
  flock 9
  if stale; then
    (cd "$js" && npm ci --no-audit --no-fund --loglevel=error >&2)
    touch "$stamp"
  fi
fi
