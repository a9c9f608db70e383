#!/usr/bin/env bash
# A short fuzz pass: builds the fuzz targets with clang and runs each for a few
# seconds from its seed corpus (tests/fuzz/corpus/NAME for NAME_fuzz). FUZZ_SECONDS
# sets the time per target; FUZZ_TARGETS, a list of target names, runs only those.
# Each target's coverage at the start and at the end is printed, so a target that
# stops growing past its seeds shows.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
out=${1:-$top/build/fuzz}
seconds=${FUZZ_SECONDS:-15}

mkdir -p "$out"
cmake -S "$top/tests/fuzz" -B "$out" -G Ninja -DCMAKE_CXX_COMPILER=clang++ > "$out/configure.log" 2>&1 ||
  { tail -40 "$out/configure.log"; exit 1; }
cmake --build "$out" > "$out/build.log" 2>&1 || { grep -E "error|undefined" "$out/build.log" | head -40; exit 1; }

targets=${FUZZ_TARGETS:-$(cd "$out" && ls -- *_fuzz)}
for target in $targets; do
  corpus=$(mktemp -d)
  cp "$top"/tests/fuzz/corpus/"${target%_fuzz}"/* "$corpus"/ 2>/dev/null || true
  # A tar stream needs room for a few headers and their blocks.
  max_len=4096
  [ "$target" = untar_fuzz ] && max_len=16384
  echo "fuzz: $target for ${seconds}s"
  status=0
  "$out/$target" -max_total_time="$seconds" -max_len="$max_len" -print_final_stats=0 "$corpus" \
    > "$out/$target.log" 2>&1 || status=$?
  rm -rf "$corpus"
  if [ "$status" -ne 0 ]; then tail -40 "$out/$target.log"; exit 1; fi
  start=$(grep -m1 -oE 'INITED cov: [0-9]+' "$out/$target.log" | grep -oE '[0-9]+$' || echo '?')
  end=$(grep -oE 'cov: [0-9]+' "$out/$target.log" | tail -1 | grep -oE '[0-9]+$' || echo '?')
  echo "fuzz: $target cov: $start at start, $end at the end"
done
echo "fuzz: no crash"
