#!/usr/bin/env bash
# Fails when a tracked C++ file differs from what clang-format 14 makes of it with the repository's
# .clang-format; prints the files and the first differences. Fix with:
#   git ls-files '*.h' '*.cpp' | xargs clang-format-14 -i
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
cd "$root"
format="$(command -v clang-format-14 || true)"
if [ -z "$format" ]; then
  echo "clang-format-14 is missing (Debian package clang-format-14)" >&2
  exit 1
fi
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  mapfile -t files < <(git ls-files -- '*.h' '*.cpp')
else
  mapfile -t files < <(find windows sim tests bench fuzz -name '*.h' -o -name '*.cpp' | sort)
fi
diffs="$(mktemp)"
trap 'rm -f "$diffs"' EXIT
status=0
for f in "${files[@]}"; do
  [ -f "$f" ] || continue
  if ! diff -u --label "$f" --label "$f (formatted)" "$f" <("$format" --style=file "$f") >"$diffs" 2>&1; then
    echo "not formatted: $f"
    head -20 "$diffs"
    status=1
  fi
done
[ "$status" -eq 0 ] && echo "${#files[@]} files formatted as .clang-format says"
exit "$status"
