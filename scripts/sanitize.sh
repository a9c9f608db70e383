#!/usr/bin/env bash
# Builds the daemon and the unit and integration tests with a sanitizer in a build
# directory of its own and runs those two test layers. Every process the tests start
# (the daemon included) writes its reports to files, so a report from a child that was
# killed still fails the run. The tests' peer, the sandbox exchange, is the one given:
# a normal build's (instrumented, it would cost more to build than all the rest).
# Warnings are not errors here: the normal build holds that line, and GCC's sanitizer
# instrumentation brings false warnings from the standard library (std::regex under
# ASan).
#   scripts/sanitize.sh thread|address BUILD_DIR SANDBOX_BINARY
set -euo pipefail
kind=$1
# Absolute: the tests run the daemon in directories of their own, and a relative
# report path would put its reports there, to be removed with them unread.
dir=$(realpath -m "$2")
sandbox=$(realpath "$3")
[ -x "$sandbox" ] || { echo "sanitize: no sandbox at $3; build it first" >&2; exit 2; }
top=$(cd "$(dirname "$0")/.." && pwd)
jobs=$(nproc)

cmake -S "$top" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-g1 -O1" \
  -DQUOLVA_SANITIZE="$kind" -DQUOLVA_PEER_SANDBOX="$sandbox" -DBUILD_TESTING=ON > /dev/null
cmake --build "$dir" -j "$jobs" --target unit_tests update_helper_tests integration_tests ledger_fill_driver quolva quolva-update

reports="$dir/sanitizer-reports"
rm -rf "$reports"
mkdir -p "$reports"
export TSAN_OPTIONS="log_path=$reports/tsan halt_on_error=0 second_deadlock_stack=1"
export ASAN_OPTIONS="log_path=$reports/asan detect_leaks=1"
export UBSAN_OPTIONS="log_path=$reports/ubsan print_stacktrace=1"

echo "sanitize: $kind: unit and integration tests"
status=0
# The console's write-deadline test, its crowd of deaf clients and its memory check of
# endless requests are left out: instrumented, the daemon takes longer to fill its deaf
# clients' sockets than the deadline the first measures, and to answer the second's
# operator than it allows, and the sanitizer's own memory counts in what the third
# measures.
(cd "$dir" && ctest -L 'unit|integration' \
  -E '^WebTest\.ClientsThatNeverRead|^WebCrowdTest\.HostileConnections|^WebCrowd/EndlessPartTest\.' \
  -j "$jobs" --timeout 300 \
  --output-on-failure --no-tests=error) || status=$?
if compgen -G "$reports/*" > /dev/null; then
  echo "sanitize: $kind: reports:"
  for f in "$reports"/*; do echo "--- $f"; head -60 "$f"; done
  exit 1
fi
if [ "$status" -ne 0 ]; then exit "$status"; fi
echo "sanitize: $kind: no report"
