#!/usr/bin/env bash
# Runs the unit, ble, bluez and integration tests of an existing build many times over while busy
# loops load every core this command may use, then prints the failures per test. Exits 1 if any.
#   scripts/stress-tests.sh [--windows] [--rounds N] [--build DIR] [--jobs J] [--labels REGEX]
# Defaults: 20 rounds of build/, ctest -j (cores), labels 'unit|ble|bluez|integration'.
# --windows: every test of build-windows/ under Wine, in its prefix with one wineserver, as
# scripts/test.sh runs them. On two loaded cores: taskset -c 0,1 scripts/stress-tests.sh [--windows]
set -euo pipefail
cd "$(dirname "$0")/.."

rounds=20
build=
jobs=$(nproc)
labels=
windows=false
while (($#)); do
  case $1 in
    --windows) windows=true; shift; continue ;;
    --rounds) rounds=$2 ;;
    --build) build=$2 ;;
    --jobs) jobs=$2 ;;
    --labels) labels=$2 ;;
    *)
      sed -n '2,7p' "$0" >&2
      exit 2
      ;;
  esac
  shift 2
done
if $windows; then
  build=${build:-build-windows}
  labels=${labels:-.}
else
  build=${build:-build}
  labels=${labels:-unit|ble|bluez|integration}
fi
[[ $rounds =~ ^[1-9][0-9]*$ ]] || { echo "stress-tests: --rounds takes a positive number" >&2; exit 2; }
[[ -f $build/CTestTestfile.cmake ]] || { echo "stress-tests: no tests in $build (build it first)" >&2; exit 2; }

# One busy loop per core we may run on (nproc follows taskset); they and a running ctest are
# stopped by their ids however we end.
loaders=()
tests=
stop_all() {
  local pid
  for pid in $tests "${loaders[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in $tests "${loaders[@]}"; do wait "$pid" 2>/dev/null || true; done
  if $windows; then wine_session_stop; fi
}
trap stop_all EXIT
trap "exit 130" INT TERM
if $windows; then
  source tests/support/wine_session.sh
  wine_session_start "$(cd "$build" && pwd)/wine-prefix"
fi
for ((i = 0; i < $(nproc); i++)); do
  bash -c 'while :; do :; done' &
  loaders+=($!)
done

declare -A failures=()
started=$SECONDS
for ((round = 1; round <= rounds; round++)); do
  log=$(mktemp)
  ctest --test-dir "$build" -L "$labels" -j "$jobs" --timeout 600 --schedule-random \
    --output-on-failure >"$log" 2>&1 &
  tests=$!
  status=0
  wait "$tests" || status=$?
  tests=
  if ((status == 0)); then
    echo "round $round/$rounds: passed ($((SECONDS - started)) s so far)"
  else
    cp "$log" "$build/stress-round-$round.log"
    while IFS= read -r name; do
      failures[$name]=$((${failures[$name]:-0} + 1))
    done < <(cut -d: -f2- "$build/Testing/Temporary/LastTestsFailed.log")
    echo "round $round/$rounds: failed: $(cut -d: -f2- "$build/Testing/Temporary/LastTestsFailed.log" |
      tr '\n' ' ')(output in $build/stress-round-$round.log)"
  fi
  rm -f "$log"
done

echo "stress-tests: $rounds rounds of -L '$labels' on $(nproc) loaded cores, -j $jobs, $((SECONDS - started)) s"
if ((${#failures[@]} == 0)); then
  echo "stress-tests: no failures"
  exit 0
fi
echo "stress-tests: failures per test (of $rounds rounds):"
for name in "${!failures[@]}"; do echo "  ${failures[$name]} $name"; done | sort -rn
exit 1
