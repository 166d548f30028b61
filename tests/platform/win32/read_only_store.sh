#!/usr/bin/env bash
# read_only_store.sh TEST.exe: runs the read-only store test under Wine with its store folder made
# immutable (chattr +i) from the Linux side, and always makes it mutable again. Where the file
# system refuses chattr, the test runs and says it is skipped, and why.
set -euo pipefail
test_exe=$1
# In the build tree (ctest runs it there): a tmpfs /tmp would refuse chattr.
parent=$(mktemp -d "$PWD/read-only-store.XXXXXX")
store=$parent/Pandrel
trap 'chattr -i "$store" 2>/dev/null || true; rm -rf "$parent"' EXIT
trap 'exit 143' TERM INT HUP  # through the EXIT trap
mkdir "$store"
printf old >"$store/theme.dat"
if ! refusal=$(chattr +i "$store" 2>&1); then
  export PANDREL_READ_ONLY_STORE_UNAVAILABLE="chattr +i refused on this file system ($refusal)"
fi
# Wine's drive Z: is the Unix root. Wine sets LOCALAPPDATA from the prefix, so the test sets it.
wine=$(dirname "$0")/../../support/wine.sh
PANDREL_READ_ONLY_STORE_PARENT="Z:${parent//\//\\}" "$wine" "$test_exe"
