#!/bin/sh
# Runs the micro-benchmarks and compares each of ours with its reference measured
# in the same run.
#   scripts/bench.sh BUILD_DIR [extra Google Benchmark flags]
# A benchmark pair is named PREFIX/ours and PREFIX/<reference>; each such pair
# prints "PREFIX: ours N ns, reference N ns, ratio R (target <= T)".
set -eu

if [ $# -lt 1 ]; then
  echo "usage: $0 BUILD_DIR [benchmark flags]" >&2
  exit 2
fi
build_dir=$1
shift
bench_bin=$build_dir/bench/quolva_bench
if [ ! -x "$bench_bin" ]; then
  echo "$0: $bench_bin not found; build the quolva_bench target first" >&2
  exit 2
fi

out=$(mktemp "${TMPDIR:-/tmp}/quolva-bench.XXXXXX")
trap 'rm -f "$out"' EXIT INT TERM

"$bench_bin" --benchmark_format=json --benchmark_out_format=json --benchmark_out="$out" "$@" >/dev/null

python3 - "$out" <<'PY'
import json
import sys

# Ours divided by the reference's time; at most this much is the goal.
TARGETS = {
    "DepthMessage": 1.5,
}

NS_PER_UNIT = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}

with open(sys.argv[1]) as f:
    report = json.load(f)

# With --benchmark_repetitions the median stands for each benchmark; otherwise
# its single run does.
times = {}
medians = {}
for b in report.get("benchmarks", []):
    if b.get("error_occurred"):
        print(f"{b['name']}: error: {b.get('error_message', '')}")
        continue
    ns = b["real_time"] * NS_PER_UNIT[b.get("time_unit", "ns")]
    if b.get("run_type") == "aggregate":
        if b.get("aggregate_name") == "median":
            medians[b["run_name"]] = ns
    else:
        times.setdefault(b.get("run_name", b["name"]), ns)
times.update(medians)

for name, ns in times.items():
    print(f"{name}: {ns:.1f} ns/iteration")

groups = {}
for name, ns in times.items():
    prefix, sep, kind = name.rpartition("/")
    if sep:
        groups.setdefault(prefix, {})[kind] = ns

for prefix, kinds in groups.items():
    if "ours" not in kinds:
        continue
    label = prefix[3:] if prefix.startswith("BM_") else prefix
    target = TARGETS.get(label)
    references = {k: v for k, v in kinds.items() if k != "ours"}
    for ref_name, ref_ns in references.items():
        ratio = kinds["ours"] / ref_ns if ref_ns > 0 else float("inf")
        which = f" ({ref_name})" if len(references) > 1 else ""
        line = f"{label}: ours {kinds['ours']:.0f} ns, reference{which} {ref_ns:.0f} ns, ratio {ratio:.2f}"
        if target is not None:
            line += f" (target <= {target})"
            if ratio > target:
                line += " OVER TARGET"
        print(line)
PY
