#!/usr/bin/env bash
# Cross-builds Quolva for Debian bookworm armel (32-bit ARM, soft float) and runs
# its unit and integration tests under qemu-arm; prints the stripped daemon's size.
#   scripts/armel.sh [BUILD_DIR] [--no-tests]     (default build-armel)
# With --no-tests only the daemon and the sandbox are built (for the package).
# Installs the cross toolchain, the emulator and debootstrap when missing, and makes
# the sysroot once (scripts/armel-sysroot.sh caches it).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-build-armel}
tests=${2:-}
cd "$top"

scripts/install-deps.sh --armel
sysroot=$(scripts/armel-sysroot.sh)
# Warnings are not errors here: the native build holds that line, and GCC 12 at -O3
# for ARM reports false overflows inside Boost.Beast's own headers.
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_TOOLCHAIN_FILE="$top/cmake/armel-toolchain.cmake" -DQUOLVA_ARMEL_SYSROOT="$sysroot" \
  -DBUILD_TESTING=ON -DCMAKE_COMPILE_WARNING_AS_ERROR=OFF > /dev/null
targets=(quolva quolva-sandbox)
[ "$tests" = --no-tests ] || targets+=(unit_tests integration_tests)
cmake --build "$build" -j "$(nproc)" --target "${targets[@]}"

arm-linux-gnueabi-strip -o "$build/quolva.stripped" "$build/quolva"
echo "armel: stripped daemon $(stat -c %s "$build/quolva.stripped") bytes ($(file -b "$build/quolva.stripped" | cut -d, -f1-2))"

[ "$tests" = --no-tests ] && exit 0

# The programs the integration tests start run under the emulator too.
export QUOLVA_TEST_EMULATOR="$(command -v qemu-arm) -L $sysroot"
cd "$build"
# Left out here: tests whose programs start an ARM binary by its own path (the launcher
# script, a shell command line), which needs binfmt_misc; this machine has none.
ctest -L 'unit|integration' -E '^(LauncherUpdateTest|SandboxArguments)\.' -j "$(nproc)" \
  --output-on-failure --timeout 600 --no-tests=error
