#!/bin/sh
# Runs the micro-benchmarks and compares each of ours with its reference measured
# in the same run.
#   scripts/bench.sh BUILD_DIR [extra Google Benchmark flags]
# A benchmark pair is named PREFIX/ours and PREFIX/<reference>; each such pair
# prints "PREFIX: ours N ns, reference N ns, ratio R (target <= T)".
# The trading-path benchmark reports its own figures (events, CPU time per event
# against Boost.JSON's parse of the same messages, resident memory of the daemon),
# and so does the web benchmark (getval latency under trading, and against an empty reply;
# the daemon's threads and memory with 200 idle console connections),
# and the order-path benchmark (trigger-to-order latency over TLS, handshakes per order),
# and the price history (its memory for 20 pairs after a day),
# and the recording (its bytes a day for 20 pairs, and a What-if of one pair over a day
# of it in CPU time).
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
    "PriceHistoryFeed": 0.5,
    # The ledger's figures in exact decimals against the same figures in doubles.
    "LedgerProfitFigures_100k_rows": 2.0,
}
# Whole-path CPU per event over Boost.JSON's parse per message, and the daemon's
# resident memory with 20 pairs streaming.
TRADING_RATIO_TARGET = 3.0
DAEMON_RSS_TARGET_MB = 10.0
DAEMON_PSS_TARGET_MB = 10.0
DAEMON_PRIVATE_DIRTY_TARGET_MB = 3.0

NS_PER_UNIT = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}

with open(sys.argv[1]) as f:
    report = json.load(f)

def report_trading(b):
    cpu = b["cpu_us_per_event"]
    parse = b["json_parse_us_per_event"]
    ratio = cpu / parse if parse > 0 else float("inf")
    line = (f"Trading path: {b['events_per_s']:.0f} events/s, CPU {cpu:.2f} us/event "
            f"(whole process, client thread included); Boost.JSON parse alone {parse:.2f} us/event; "
            f"ratio {ratio:.2f} (target <= {TRADING_RATIO_TARGET:g})")
    if ratio > TRADING_RATIO_TARGET:
        line += " OVER TARGET"
    print(line)
    print(f"  of which the balance refresh (one signed REST request per 60 events, "
          f"{b['account_call_us']:.0f} us each): about {b['account_call_us'] / 60:.2f} us/event")
    bench_mb = b["bench_rss_kb"] / 1024
    if b["daemon_rss_kb"] < 0:
        print(f"Resident memory with 20 pairs: daemon not measured (see the message above); "
              f"benchmark process {bench_mb:.1f} MB")
        return
    daemon_mb = b["daemon_rss_kb"] / 1024
    line = f"Resident memory with 20 pairs: daemon {daemon_mb:.1f} MB (target < {DAEMON_RSS_TARGET_MB:g} MB)"
    if daemon_mb >= DAEMON_RSS_TARGET_MB:
        line += " OVER TARGET"
    print(line + f" (private {b['daemon_rss_anon_kb'] / 1024:.1f} MB, program and shared libraries "
          f"{b['daemon_rss_file_kb'] / 1024:.1f} MB); benchmark process {bench_mb:.1f} MB")
    if b.get("daemon_pss_kb", -1) >= 0:
        pss_mb = b["daemon_pss_kb"] / 1024
        dirty_mb = b["daemon_private_dirty_kb"] / 1024
        print("  (the daemon over TLS to the sandbox as to the exchange, its binary synced to disk before it "
              "started as an installed one is, no SSL_CERT_FILE/SSL_CERT_DIR as under its service)")
        line = f"  private dirty {dirty_mb:.2f} MB (target <= {DAEMON_PRIVATE_DIRTY_TARGET_MB:g} MB)"
        if dirty_mb > DAEMON_PRIVATE_DIRTY_TARGET_MB:
            line += " OVER TARGET"
        print(line)
        line = f"  PSS {pss_mb:.2f} MB (target <= {DAEMON_PSS_TARGET_MB:g} MB)"
        if pss_mb > DAEMON_PSS_TARGET_MB:
            line += " OVER TARGET"
        print(line)
        if "daemon_anon_private_dirty_kb" in b:
            print(f"  private dirty by kind: heap and anonymous (thread arenas and stacks) "
                  f"{b['daemon_anon_private_dirty_kb']:.0f} kB, main stack {b['daemon_stack_private_dirty_kb']:.0f} kB, "
                  f"shared libraries {b['daemon_libraries_private_dirty_kb']:.0f} kB, "
                  f"the program's file {b['daemon_program_private_dirty_kb']:.0f} kB")
            print(f"  PSS by kind: heap and anonymous {b['daemon_anon_pss_kb']:.0f} kB, "
                  f"shared libraries {b['daemon_libraries_pss_kb']:.0f} kB, the program's file "
                  f"{b['daemon_program_pss_kb']:.0f} kB")
            archive = "maps libarchive OVER TARGET" if b["daemon_maps_libarchive"] else "no libarchive"
            print(f"  shared libraries mapped by the running daemon: {b['daemon_libraries_mapped']:.0f}, {archive}")
    if b["daemon_cpu_us_per_event"] >= 0:
        print(f"Daemon CPU: about {b['daemon_cpu_us_per_event']:.1f} us/event "
              f"at the sandbox's {b['events_per_s']:.0f} events/s")


WEB_P99_TARGET_MS = 5.0
WEB_RATIO_TARGET = 2.0

def report_web(b):
    ratio = b["getval_p50_us"] / b["empty_p50_us"] if b["empty_p50_us"] > 0 else float("inf")
    line = (f"Web getval under trading (20 pairs, 500/s over 8 keep-alive connections): "
            f"p50 {b['getval_p50_us'] / 1000:.2f} ms, p99 {b['getval_p99_us'] / 1000:.2f} ms "
            f"(target <= {WEB_P99_TARGET_MS:g} ms)")
    if b["getval_p99_us"] / 1000 > WEB_P99_TARGET_MS:
        line += " OVER TARGET"
    print(line)
    line = (f"Web getval against an empty 200: p50 {b['getval_p50_us']:.0f} us vs {b['empty_p50_us']:.0f} us "
            f"(p99 {b['empty_p99_us']:.0f} us), ratio {ratio:.2f} (target <= {WEB_RATIO_TARGET:g})")
    if ratio > WEB_RATIO_TARGET:
        line += " OVER TARGET"
    print(line)
    line = (f"Web with 200 idle console connections: threads {b['threads_idle_none']:.0f} -> "
            f"{b['threads_idle_200']:.0f} (target: no more), resident memory {b['rss_idle_none_kb'] / 1024:.1f} -> "
            f"{b['rss_idle_200_kb'] / 1024:.1f} MiB")
    if b["threads_idle_200"] > b["threads_idle_none"]:
        line += " OVER TARGET"
    print(line)


HISTORY_TARGET_BYTES = 1.1 * 1024 * 1024

def report_history(b):
    n = b["history_bytes"]
    line = (f"Price history for 20 pairs after a day of events (one a second per pair): "
            f"{n:.0f} bytes, {n / 1048576:.2f} MiB (target <= 1.1 MiB)")
    if n > HISTORY_TARGET_BYTES:
        line += " OVER TARGET"
    print(line)


RECORDING_TARGET_BYTES = 30e6
WHATIF_CPU_TARGET_MS = 1000.0

def report_recording(b):
    n = b["recording_bytes_per_day"]
    line = (f"Recording for 20 pairs at one depth event a second each (with the balance refreshes): "
            f"{n / 1e6:.1f} MB a day (target <= 30 MB)")
    if n > RECORDING_TARGET_BYTES:
        line += " OVER TARGET"
    print(line)

def report_whatif(b):
    ms = b["whatif_cpu_ms"]
    line = (f"What-if of one pair over 24 hours ({b['whatif_events']:.0f} events, read from a day's recording of "
            f"20 pairs): {ms:.0f} ms of CPU (target < {WHATIF_CPU_TARGET_MS:.0f} ms)")
    if ms >= WHATIF_CPU_TARGET_MS:
        line += " OVER TARGET"
    print(line)


ORDER_P99_TARGET_US = 1000.0
ORDER_HANDSHAKES_TARGET = 0.0

def report_orders(b):
    line = (f"Order path over TLS ({b['orders']:.0f} orders, from the triggering depth event to the order's "
            f"arrival at the sandbox): p50 {b['order_p50_us']:.0f} us, p99 {b['order_p99_us']:.0f} us, "
            f"max {b['order_max_us']:.0f} us (target p99 <= {ORDER_P99_TARGET_US:.0f} us)")
    if b["order_p99_us"] > ORDER_P99_TARGET_US:
        line += " OVER TARGET"
    print(line)
    # The same with the order journal in memory: the program's share without the
    # storage's sync of each journal record.
    line = (f"  with the order journal in memory: p50 {b['order_memory_journal_p50_us']:.0f} us, "
            f"p99 {b['order_memory_journal_p99_us']:.0f} us (target p99 <= {ORDER_P99_TARGET_US:.0f} us)")
    if b["order_memory_journal_p99_us"] > ORDER_P99_TARGET_US:
        line += " OVER TARGET"
    print(line)
    line = (f"TLS handshakes per order once warm: full {b['full_handshakes_per_order']:.2f}, "
            f"resumed {b['resumed_per_order']:.2f} (target: full {ORDER_HANDSHAKES_TARGET:g})")
    if b["full_handshakes_per_order"] > ORDER_HANDSHAKES_TARGET:
        line += " OVER TARGET"
    print(line)


# With --benchmark_repetitions the median stands for each benchmark; otherwise
# its single run does.
times = {}
medians = {}
for b in report.get("benchmarks", []):
    if b.get("error_occurred"):
        print(f"{b['name']}: error: {b.get('error_message', '')}")
        continue
    if "cpu_us_per_event" in b:
        report_trading(b)
        continue
    if "getval_p99_us" in b:
        report_web(b)
        continue
    if "order_p99_us" in b:
        report_orders(b)
        continue
    if "history_bytes" in b:
        report_history(b)
        continue
    if "recording_bytes_per_day" in b:
        report_recording(b)
        continue
    if "whatif_cpu_ms" in b:
        report_whatif(b)
        continue
    if "worst_to_target" in b and b.get("run_type") != "aggregate":
        line = (f"{b['name']}: slowest {b['worst_ms']:.1f} ms over {b['rows']:.0f} rows "
                f"(target < {b['target_ms']:.0f} ms)")
        if b["worst_to_target"] >= 1:
            line += " OVER TARGET"
        print(line)
    ns = b["real_time"] * NS_PER_UNIT[b.get("time_unit", "ns")]
    if b.get("run_type") == "aggregate":
        if b.get("aggregate_name") == "median":
            medians[b["run_name"]] = ns
    else:
        times.setdefault(b.get("run_name", b["name"]), ns)
times.update(medians)

# Benchmarks that say how many events one iteration handles also give a rate.
events_per_iteration = {b.get("run_name", b["name"]): b["events_per_iteration"]
                        for b in report.get("benchmarks", []) if "events_per_iteration" in b}
REPLAY_TARGET_EVENTS_PER_S = 1e6

for name, ns in times.items():
    line = f"{name}: {ns:.1f} ns/iteration"
    if name in events_per_iteration and ns > 0:
        rate = events_per_iteration[name] / (ns / 1e9)
        line += f", {rate:.0f} events/s on one core"
        if name == "BM_Replay/ours":
            line += f" (target ~{REPLAY_TARGET_EVENTS_PER_S:.0f})"
    print(line)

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

# The libraries the daemon maps for its whole life: each costs memory on the box.
daemon_bin=$build_dir/quolva
if [ -x "$daemon_bin" ] && command -v ldd >/dev/null; then
  libraries=$(ldd "$daemon_bin" | grep -c '=>' || true)
  if ldd "$daemon_bin" | grep -q libarchive; then archive="maps libarchive OVER TARGET"; else archive="no libarchive"; fi
  echo "Daemon libraries (ldd): $libraries, $archive (target: no libarchive)"
fi
