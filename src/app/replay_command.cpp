#include "app/replay_command.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <iomanip>
#include <optional>

#include "app/replay.h"
#include "app/replay_report.h"
#include "app/replay_shards.h"
#include "app/replay_sweep.h"
#include "base/log.h"
#include "exchange/decimal_units.h"
#include "exchange/simulated_account.h"

namespace quolva {

namespace {

using exchange::format_units;
using exchange::parse_units;

constexpr size_t kReportPoints = 2000;  // per pair in the report's chart

constexpr const char* kUsage =
    "usage: quolva replay --pairs FILE --depth FILE... [--balances ASSET=AMOUNT,...] [--fee PCT] "
    "[--exchange-info FILE] [--report FILE.html] [--sweep profit=FROM:TO:STEP,noise=FROM:TO:STEP "
    "[--shard K/N --out FILE.json]]\n"
    "       quolva replay --merge FILE.json...\n"
    "--shard K/N replays only the K-th of N equal shares of the sweep's grid, K from 0 to N-1 (as "
    "JOB_COMPLETION_INDEX counts), and writes its rows to --out; --merge prints the table of the N shards' "
    "files as one sweep over the whole grid.\n";

struct ReplayArgs {
  std::string sweep;  // "profit=FROM:TO:STEP,noise=FROM:TO:STEP"; empty: one replay
  std::string shard;  // --shard K/N, with --sweep
  std::string out_path;  // --out FILE.json, with --shard
  std::vector<std::string> merge_paths;  // --merge FILE...: nothing else is read
  std::string report_path;  // --report FILE.html
  std::string pairs_path;
  std::vector<std::string> depth_paths;
  std::string balances;
  std::string exchange_info_path;
  int64_t fee_rate = exchange::kDefaultSimulatedFee;
};

Result<ReplayArgs> parse_replay_args(const std::vector<std::string>& args) {
  ReplayArgs parsed;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& word = args[i];
    auto next = [&]() -> Result<std::string> {
      if (i + 1 >= args.size() || args[i + 1].starts_with("--")) return Error{word + " needs a value"};
      return args[++i];
    };
    if (word == "--depth" || word == "--merge") {
      auto& paths = word == "--depth" ? parsed.depth_paths : parsed.merge_paths;
      while (i + 1 < args.size() && !args[i + 1].starts_with("--")) paths.push_back(args[++i]);
      if (paths.empty()) return Error{word + " needs at least one FILE"};
      continue;
    }
    if (word != "--pairs" && word != "--balances" && word != "--fee" && word != "--exchange-info" &&
        word != "--sweep" && word != "--report" && word != "--shard" && word != "--out")
      return Error{"unknown argument " + word};
    auto value = next();
    if (!value.ok()) return value.error();
    if (word == "--pairs") parsed.pairs_path = value.value();
    if (word == "--balances") parsed.balances = value.value();
    if (word == "--exchange-info") parsed.exchange_info_path = value.value();
    if (word == "--sweep") parsed.sweep = value.value();
    if (word == "--report") parsed.report_path = value.value();
    if (word == "--shard") parsed.shard = value.value();
    if (word == "--out") parsed.out_path = value.value();
    if (word == "--fee") {
      // A percentage: "0.1" is 0.1 %, which is 100000 units of a fraction.
      auto pct = parse_units(value.value());
      if (!pct || *pct > 100 * exchange::kUnitsPerOne) return Error{"--fee needs a percentage from 0 to 100"};
      parsed.fee_rate = *pct / 100;
    }
  }
  if (!parsed.merge_paths.empty()) {
    // The shard files hold all a merge needs; any other option would be ignored.
    if (args.size() != parsed.merge_paths.size() + 1) return Error{"--merge takes no other option"};
    return parsed;
  }
  if (!parsed.shard.empty() && parsed.sweep.empty()) return Error{"--shard needs --sweep"};
  if (parsed.shard.empty() != parsed.out_path.empty()) return Error{"--shard and --out go together"};
  if (parsed.pairs_path.empty()) return Error{"--pairs FILE is needed"};
  if (parsed.depth_paths.empty()) return Error{"--depth FILE... is needed"};
  if (parsed.exchange_info_path.empty())
    parsed.exchange_info_path =
        (std::filesystem::path(parsed.depth_paths.front()).parent_path() / kRecordedExchangeInfo).string();
  return parsed;
}

// A decimal text of units without trailing zeros: "0.5", "1000".
std::string short_units(int64_t units) {
  std::string text = format_units(units);
  text.erase(text.find_last_not_of('0') + 1);
  if (text.back() == '.') text.pop_back();
  return text;
}

void print_sweep(const std::vector<SweepPoint>& points, std::ostream& out) {
  size_t shown_pair = points.size();
  for (const SweepPoint& point : points) {
    if (point.pair != shown_pair) {
      shown_pair = point.pair;
      out << "\nSweep " << point.outcome.symbol << ", best first\n"
          << std::right << std::setw(8) << "profit%" << std::setw(8) << "noise%" << std::setw(8) << "orders"
          << std::setw(20) << "profit" << "\n";
    }
    char profit[16], noise[16];
    std::snprintf(profit, sizeof profit, "%g", point.profit_pct);
    std::snprintf(noise, sizeof noise, "%g", point.noise_pct);
    out << std::setw(8) << profit << std::setw(8) << noise << std::setw(8) << point.outcome.orders << std::setw(20)
        << (short_units(point.outcome.profit) + " " + point.outcome.quote_asset) << "\n";
  }
}

void print_outcomes(const std::vector<PairOutcome>& outcomes, std::ostream& out) {
  out << "\n"
      << std::left << std::setw(12) << "pair" << std::right << std::setw(7) << "orders" << std::setw(6) << "buys"
      << std::setw(6) << "sells" << std::setw(18) << "profit" << std::setw(20) << "final base" << std::setw(20)
      << "final quote" << std::setw(18) << "held value" << std::setw(18) << "traded value" << "\n";
  for (const PairOutcome& o : outcomes) {
    const int64_t traded_value = o.held_value + o.profit;
    out << std::left << std::setw(12) << o.symbol << std::right << std::setw(7) << o.orders << std::setw(6) << o.buys
        << std::setw(6) << o.sells << std::setw(18) << (short_units(o.profit) + " " + o.quote_asset) << std::setw(20)
        << (short_units(o.final_base) + " " + o.base_asset) << std::setw(20)
        << (short_units(o.final_quote) + " " + o.quote_asset) << std::setw(18) << short_units(o.held_value)
        << std::setw(18) << short_units(traded_value) << "\n";
  }
  out << "(profit: the pair's own fills, fees taken, with its base valued at the last best bid; held value: the "
         "starting balances of its two assets at that bid, as if nothing had been traded)\n";
  out << "\n"
      << std::left << std::setw(12) << "pair" << std::right << std::setw(7) << "trades" << std::setw(22)
      << "ledger profit" << std::setw(22) << "fees" << "\n";
  for (const PairOutcome& o : outcomes) {
    std::string fees = figure_text(o.ledger.fees) + " " + o.quote_asset;
    for (const auto& [asset, fee] : o.ledger.fees_apart) fees += " + " + figure_text(fee) + " " + asset;
    out << std::left << std::setw(12) << o.symbol << std::right << std::setw(7) << o.ledger.trades << std::setw(22)
        << (figure_text(o.ledger.profit) + " " + o.quote_asset) << std::setw(22) << fees << "\n";
  }
  out << "(ledger profit: each trade against the pair's last opposite price, net of fees, as the dashboard's "
         "History panel counts live trading)\n";
}

// What a replay runs on: the setup and the recorded events in receive order.
struct ReplayInput {
  ReplaySetup setup;
  std::vector<RecordedEvent> events;
};

// Reads the files and options named on the command line. The error's text is what
// follows "replay: " on the error stream.
Result<ReplayInput> load_input(const ReplayArgs& a) {
  ReplayInput input;
  ReplaySetup& setup = input.setup;
  setup.fee_rate = a.fee_rate;
  if (!a.report_path.empty()) setup.chart_points = kReportPoints;
  auto pairs = read_pair_list(a.pairs_path);
  if (!pairs.ok()) return Error{a.pairs_path + ": " + pairs.error().text};
  setup.pairs = std::move(pairs).value();
  auto info = read_exchange_info_file(a.exchange_info_path);
  if (!info.ok()) return Error{info.error().text + " (give --exchange-info FILE)"};
  setup.exchange_info = std::move(info).value();

  for (const std::string& path : a.depth_paths) {
    auto read = read_recording(path);
    if (!read.ok()) return read.error();
    for (RecordedEvent& e : read.value()) input.events.push_back(std::move(e));
  }
  // Files may be given in any order and may overlap; receive order is the replay order.
  std::stable_sort(input.events.begin(), input.events.end(),
                   [](const RecordedEvent& x, const RecordedEvent& y) { return x.time_ms < y.time_ms; });

  if (a.balances.empty()) {
    setup.balances = default_replay_balances(setup.pairs, input.events);
  } else {
    auto balances = exchange::parse_balance_list(a.balances);
    if (!balances.ok()) return Error{"--balances: " + balances.error().text};
    setup.balances = std::move(balances).value();
  }
  return input;
}

// One replay of all pairs together: the order lines as they happen, the table, and
// the report if one was asked for.
int replay_once(const ReplayArgs& a, const ReplayInput& input, std::ostream& out, std::ostream& err) {
  out << "Replaying " << input.events.size() << " events, fee " << short_units(a.fee_rate * 100)
      << " %; orders are simulated, not sent\n";
  auto outcomes = replay_events(input.setup, input.events, [&](int64_t time_ms, std::string_view message) {
    out << timestamp_at(time_ms) << " " << message << "\n";
  });
  if (!outcomes.ok()) {
    err << "replay: " << outcomes.error().text << "\n";
    return 2;
  }
  print_outcomes(outcomes.value(), out);
  if (!a.report_path.empty()) {
    if (auto written = write_replay_report(a.report_path, outcomes.value()); !written.ok()) {
      err << "replay: --report: " << written.error().text << "\n";
      return 1;
    }
    out << "Report written to " << a.report_path << "\n";
  }
  return 0;
}

// The line a sweep's output starts with, the same for one run and a merge of shards.
void print_sweep_heading(int64_t events, int64_t fee_rate, std::ostream& out) {
  out << "Sweeping " << events << " events, fee " << short_units(fee_rate * 100)
      << " %; orders are simulated, not sent\n";
}

int merge_shards(const ReplayArgs& a, std::ostream& out, std::ostream& err) {
  auto merged = merge_shard_files(a.merge_paths);
  if (!merged.ok()) {
    err << "replay: --merge: " << merged.error().text << "\n";
    return 2;
  }
  print_sweep_heading(merged.value().inputs.events, merged.value().inputs.fee_rate, out);
  print_sweep(merged.value().points, out);
  return 0;
}

}  // namespace

int run_replay_command(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  if (std::find(args.begin(), args.end(), "--help") != args.end()) {
    out << kUsage;
    return 0;
  }
  auto parsed = parse_replay_args(args);
  if (!parsed.ok()) {
    err << "replay: " << parsed.error().text << "\n" << kUsage;
    return 2;
  }
  const ReplayArgs& a = parsed.value();
  if (!a.merge_paths.empty()) return merge_shards(a, out, err);
  std::optional<SweepGrid> grid;
  if (!a.sweep.empty()) {
    auto swept = parse_sweep(a.sweep);
    if (!swept.ok()) {
      err << "replay: --sweep: " << swept.error().text << "\n";
      return 2;
    }
    grid = std::move(swept).value();
  }
  std::optional<Shard> shard;
  if (!a.shard.empty()) {
    auto parsed_shard = parse_shard(a.shard);
    if (!parsed_shard.ok()) {
      err << "replay: " << parsed_shard.error().text << "\n";
      return 2;
    }
    shard = parsed_shard.value();
  }
  auto input = load_input(a);
  if (!input.ok()) {
    err << "replay: " << input.error().text << "\n";
    return 2;
  }
  if (!grid) return replay_once(a, input.value(), out, err);
  const ReplaySetup& setup = input.value().setup;
  const std::vector<RecordedEvent>& events = input.value().events;
  print_sweep_heading(static_cast<int64_t>(events.size()), a.fee_rate, out);
  if (!shard) {
    print_sweep(sweep(setup, events, *grid), out);
    return 0;
  }
  std::vector<SweepPoint> all = grid_points(setup.pairs, *grid), mine;
  for (const SweepPoint& point : all)
    if (in_shard(point.point, *shard)) mine.push_back(point);
  replay_points(setup, events, mine);
  if (auto written = write_shard_file(a.out_path, sweep_inputs(a.sweep, setup, events), *shard, mine);
      !written.ok()) {
    err << "replay: --out: " << written.error().text << "\n";
    return 1;
  }
  out << "Shard " << shard->index << "/" << shard->count << ": " << mine.size() << " of " << all.size()
      << " grid points, written to " << a.out_path << "\n";
  return 0;
}

}  // namespace quolva
