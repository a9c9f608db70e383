#!/usr/bin/env bash
# A short fuzz pass: builds the fuzz targets with clang and runs each for a few
# seconds from its seed corpus. FUZZ_SECONDS sets the time per target.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
out=${1:-$top/build/fuzz}
seconds=${FUZZ_SECONDS:-15}

mkdir -p "$out"
cmake -S "$top/tests/fuzz" -B "$out" -G Ninja -DCMAKE_CXX_COMPILER=clang++ > "$out/configure.log" 2>&1 ||
  { tail -40 "$out/configure.log"; exit 1; }
cmake --build "$out" > "$out/build.log" 2>&1 || { grep -E "error|undefined" "$out/build.log" | head -40; exit 1; }

for target in depth_message_fuzz pair_list_fuzz settings_fuzz offer_fuzz untar_fuzz request_parts_fuzz ledger_line_fuzz; do
  corpus=$(mktemp -d)
  cp "$top"/tests/fuzz/corpus/"${target%_fuzz}"/* "$corpus"/ 2>/dev/null || true
  echo "fuzz: $target for ${seconds}s"
  "$out/$target" -max_total_time="$seconds" -max_len=4096 -print_final_stats=0 "$corpus" \
    > "$out/$target.log" 2>&1 || { tail -40 "$out/$target.log"; rm -rf "$corpus"; exit 1; }
  rm -rf "$corpus"
done
echo "fuzz: no crash"
