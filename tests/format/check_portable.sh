#!/usr/bin/env bash
# Fails when a tracked C++ file of windows/ or tests/ (all that the Windows build compiles) uses a
# construct only GCC and Clang take: attributes in __attribute__ form, __builtin_ functions, GCC
# pragmas, GNU keywords and case ranges, tests of the compiler. Such things go, in every
# compiler's spelling, into windows/support/compiler.h only. Prints each use with its line.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
cd "$root"
header=windows/support/compiler.h
pattern='__attribute__|__builtin_|__extension__|__typeof|__PRETTY_FUNCTION__|__int128|__restrict|\b__thread\b|\b__asm|\basm *\(|#[[:space:]]*pragma[[:space:]]+GCC|_Pragma *\( *"GCC|\b__GNUC__\b|\b__clang__\b|\bcase\b[^:]*[^.]\.\.\.[^.]'
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  mapfile -t files < <(git ls-files -- 'windows/*.h' 'windows/*.cpp' 'tests/*.h' 'tests/*.cpp')
else
  mapfile -t files < <(find windows tests -name '*.h' -o -name '*.cpp' | sort)
fi
status=0
for f in "${files[@]}"; do
  [ -f "$f" ] && [ "$f" != "$header" ] || continue
  if grep -nE -- "$pattern" "$f" | sed "s|^|$f:|" | grep .; then status=1; fi
done
if [ "$status" -eq 0 ]; then
  echo "${#files[@]} files without GCC-only constructs (those belong in $header)"
else
  echo "GCC-only constructs outside $header (above)"
fi
exit "$status"
