#!/usr/bin/env bash
# Cross-builds Quolva for Debian bookworm armel (32-bit ARM, soft float) and runs
# its unit and integration tests under qemu-arm; prints the stripped daemon's size.
#   scripts/armel.sh [BUILD_DIR] [--programs | --build-only]     (default build-armel)
# --programs builds only the daemon, its update helper, the launcher and the sandbox (for the package); --build-only
# builds the tests too but does not run them.
# Installs the cross toolchain, the emulator and debootstrap when missing, and makes
# the sysroot once (scripts/armel-sysroot.sh caches it).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-build-armel}
mode=${2:-}
case $mode in
  '' | --programs | --build-only) ;;
  *) echo "armel: unknown option $mode (--programs or --build-only)" >&2; exit 2 ;;
esac
cd "$top"

scripts/install-deps.sh --armel
sysroot=$(scripts/armel-sysroot.sh)
# CMake keeps the library paths and linker flags it found with the first sysroot: a
# build directory made with another one (an older package list) starts afresh.
if [ -f "$build/CMakeCache.txt" ] && [ "$(cat "$build/armel-sysroot" 2>/dev/null)" != "$sysroot" ]; then
  echo "armel: $build was configured with another sysroot; configuring it again"
  rm -rf "$build/CMakeCache.txt" "$build/CMakeFiles"
fi
# Warnings are errors, as in the native build: a narrowing or a sign mix that only a
# 32-bit size_t or long shows stops the build here.
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_TOOLCHAIN_FILE="$top/cmake/armel-toolchain.cmake" -DQUOLVA_ARMEL_SYSROOT="$sysroot" \
  -DBUILD_TESTING=ON -DCMAKE_COMPILE_WARNING_AS_ERROR=ON > /dev/null
echo "$sysroot" > "$build/armel-sysroot"
targets=(quolva quolva-update quolva-launcher quolva-sandbox)
[ "$mode" = --programs ] || targets+=(unit_tests update_helper_tests integration_tests ledger_fill_driver)
cmake --build "$build" -j "$(nproc)" --target "${targets[@]}"

arm-linux-gnueabi-strip -o "$build/quolva.stripped" "$build/quolva"
echo "armel: stripped daemon $(stat -c %s "$build/quolva.stripped") bytes ($(file -b "$build/quolva.stripped" | cut -d, -f1-2))"

[ -z "$mode" ] || exit 0

# The programs the integration tests start run under the emulator too, and so does the
# launcher its tests drive (their stand-in daemons are shell scripts of this machine).
export QUOLVA_TEST_EMULATOR="$(command -v qemu-arm) -L $sysroot"
cd "$build"
# Left out here: tests whose programs start an ARM binary by its own path (the launcher
# its daemon, a shell command line, the update service starting its helper, the daily
# parity run and a sweep under taskset), which needs
# binfmt_misc; this machine has none. And the
# console's write-deadline tests: under the emulator the daemon takes longer to fill its
# deaf clients' sockets than the deadline they measure. And the login budget over new
# addresses, which refills by the second: an emulated password check takes so long that
# the budget refills while the test's guesses are still being checked. And the What-if
# runner's start of a program that is not there: the emulator's vfork cannot hand the
# failed exec back, so it ends as an exit status 127 instead.
ctest -L 'unit|integration|launcher' -E '^(LauncherUpdateTest|SandboxArguments|UpdateServiceTest|UpdateTest|UpdateOverTls|UpdateHelperTest)\.|^WebTest\.ClientsThatNeverRead|^WebCrowdTest\.HostileConnectionsThatNeverRead|^WebTest\.GuessesFromManyNewAddresses|^WhatIfRunnerTest\.AReplayThatEndsWithoutAResult|^ConsoleNoticesTest\.TheDailySummaryCarriesTheDaysReplayParity|^BatchSweep\.' -j "$(nproc)" \
  --output-on-failure --timeout 600 --no-tests=error
