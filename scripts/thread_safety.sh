#!/usr/bin/env bash
# Clang's thread-safety analysis over the program's and the sandbox's sources (see
# tests/thread_safety/CMakeLists.txt), in a build directory of its own inside the main
# one, so a later run checks again only what changed.
#   scripts/thread_safety.sh MAIN_BUILD_DIR
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
main=$(cd "$1" && pwd)
out=$main/thread-safety
mkdir -p "$out"

cmake -S "$top/tests/thread_safety" -B "$out" -G Ninja -DQUOLVA_INCLUDE_VIEWS="$main/include-views" \
  > "$out/configure.log" 2>&1 || { tail -20 "$out/configure.log"; exit 1; }
if cmake --build "$out" > "$out/build.log" 2>&1; then
  echo "thread safety: no finding"
else
  grep -v "^\[" "$out/build.log" | head -80
  exit 1
fi
