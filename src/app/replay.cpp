#include "app/replay.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cctype>
#include <charconv>
#include <ctime>
#include <filesystem>
#include <iomanip>
#include <optional>
#include <sstream>
#include <thread>

#include "base/log.h"
#include "engine/order_journal.h"
#include "engine/trader.h"
#include "engine/trading_state.h"
#include "exchange/decimal_units.h"
#include "exchange/simulated_account.h"

namespace quolva {

namespace {

using exchange::format_units;
using exchange::multiply_units;
using exchange::parse_units;

std::string upper(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::toupper(c); });
  return text;
}

// A scratch directory for what the trader writes (the pair list after each fill, the
// run marker), removed when the replay ends. In memory where the system has /dev/shm:
// the pair list is synced to disk at every fill, which would otherwise set the pace.
class ScratchDir {
 public:
  ScratchDir() {
    std::error_code ec;
    const std::filesystem::path parent =
        std::filesystem::is_directory("/dev/shm", ec) ? std::filesystem::path("/dev/shm")
                                                       : std::filesystem::temp_directory_path();
    std::string pattern = (parent / "quolva-replay-XXXXXX").string();
    if (mkdtemp(pattern.data())) path_ = pattern;
  }
  ~ScratchDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// The order log's time form, "2024/03/05 09:05:07", for a recorded time.
std::string order_log_time(int64_t time_ms) {
  const auto seconds = static_cast<std::time_t>(time_ms / 1000);
  std::tm local{};
  localtime_r(&seconds, &local);
  char text[32];
  std::strftime(text, sizeof text, "%Y/%m/%d %H:%M:%S", &local);
  return text;
}

// A decimal text of units without trailing zeros: "0.5", "1000".
std::string short_units(int64_t units) {
  std::string text = format_units(units);
  text.erase(text.find_last_not_of('0') + 1);
  if (text.back() == '.') text.pop_back();
  return text;
}

}  // namespace

std::map<std::string, int64_t> default_replay_balances(const std::vector<PairConfig>& pairs,
                                                       const std::vector<RecordedEvent>& events) {
  const int64_t kWorth = 1000 * exchange::kUnitsPerOne;
  std::map<std::string, int64_t> balances;
  for (const PairConfig& pair : pairs) {
    const std::string base = upper(pair.base_asset), quote = upper(pair.quote_asset);
    balances[quote] = kWorth;
    for (const RecordedEvent& recorded : events) {
      if (recorded.event.symbol != base + quote || recorded.event.bids.empty()) continue;
      const int64_t bid = parse_units(recorded.event.bids.front().price).value_or(0);
      if (bid > 0) balances[base] = exchange::divide_units(kWorth, bid);
      break;
    }
  }
  return balances;
}

Result<std::vector<PairOutcome>> replay_events(
    const ReplaySetup& setup, const std::vector<RecordedEvent>& events,
    const std::function<void(int64_t time_ms, std::string_view message)>& on_order) {
  ScratchDir scratch;
  if (scratch.path().empty()) return Error{system_error_text("create a scratch directory in", "/tmp")};

  Log log;
  log.set_diagnostic(false);
  int64_t now_ms = 0;
  if (on_order) log.set_order_echo([&](std::string_view message) { on_order(now_ms, message); });
  exchange::SimulatedAccount account(setup.exchange_info, setup.balances, setup.fee_rate);
  TradingState state(log, scratch.path() + "/exchange.cfg", "*SIM*");
  OrderJournal journal(scratch.path() + "/orders.journal");
  Trader trader(state, account, scratch.path() + "/.prgrunok", journal);
  {
    MutexLock lock(state.mutex);
    state.exchange_info = std::make_shared<const exchange::ExchangeInfo>(setup.exchange_info);
    trader.lock_is_held();
    (void)trader.begin_pass(setup.pairs);
  }

  std::map<std::string, int64_t> last_bid;
  std::map<std::string, std::vector<ChartPoint>> charts;
  std::map<std::string, size_t> events_of;
  if (setup.chart_points > 0)
    for (const RecordedEvent& recorded : events) ++events_of[recorded.event.symbol];
  std::map<std::string, size_t> seen;
  for (const RecordedEvent& recorded : events) {
    now_ms = recorded.time_ms;
    account.observe(recorded.event, recorded.time_ms);
    if (!recorded.event.bids.empty())
      last_bid[recorded.event.symbol] = parse_units(recorded.event.bids.front().price).value_or(0);
    MutexLock lock(state.mutex);
    trader.lock_is_held();
    trader.on_depth_event(recorded.event);
    if (setup.chart_points == 0) continue;
    // Every k-th event of the pair, so a long recording stays a readable chart.
    const size_t every = std::max<size_t>(1, events_of[recorded.event.symbol] / setup.chart_points);
    if (seen[recorded.event.symbol]++ % every != 0) continue;
    const int at = state.find_pair(recorded.event.symbol);
    if (at < 0) continue;
    const PairState& p = state.pairs[static_cast<size_t>(at)];
    ChartPoint point{recorded.time_ms, p.best_bid, p.best_ask, p.extreme_price, 0};
    const float band_pct = p.best_profit * 100 - p.noise_pct;
    if (p.best_profit > 0 && band_pct > 0) {
      if (p.side == Side::kSell) point.band = p.last_buy_price * (1 + band_pct / 100);
      if (p.side == Side::kBuy) point.band = p.last_sell_price * (1 - band_pct / 100);
    }
    charts[recorded.event.symbol].push_back(point);
  }

  const auto final_balances = account.balances();
  auto balance = [](const std::map<std::string, int64_t>& map, const std::string& asset) {
    auto it = map.find(asset);
    return it == map.end() ? int64_t{0} : it->second;
  };
  std::vector<PairOutcome> outcomes;
  for (const PairConfig& pair : setup.pairs) {
    PairOutcome o;
    o.base_asset = upper(pair.base_asset);
    o.quote_asset = upper(pair.quote_asset);
    o.symbol = o.base_asset + o.quote_asset;
    const bool first_row = std::none_of(outcomes.begin(), outcomes.end(),
                                        [&](const PairOutcome& other) { return other.symbol == o.symbol; });
    if (first_row) {
      for (const exchange::SimulatedOrder& order : account.orders()) {
        if (order.symbol != o.symbol) continue;
        exchange::Funds change;
        exchange::settle(order.fill, change);
        o.base_change += change.base;
        o.quote_change += change.quote;
        ++o.orders;
        ++(order.fill.side == exchange::Side::kBuy ? o.buys : o.sells);
        if (setup.chart_points > 0)
          o.fills.push_back({order.time_ms, order.fill.side == exchange::Side::kBuy,
                             static_cast<double>(order.fill.price) / exchange::kUnitsPerOne});
      }
    }
    o.last_bid = balance(last_bid, o.symbol);
    // Base amounts may be negative here (a sell), so value them by sign.
    auto value = [&](int64_t base) {
      return base < 0 ? -multiply_units(-base, o.last_bid) : multiply_units(base, o.last_bid);
    };
    o.profit = o.quote_change + value(o.base_change);
    o.held_value = balance(setup.balances, o.quote_asset) + value(balance(setup.balances, o.base_asset));
    o.final_base = balance(final_balances, o.base_asset);
    o.final_quote = balance(final_balances, o.quote_asset);
    if (first_row) o.chart = std::move(charts[o.symbol]);
    outcomes.push_back(o);
  }
  return outcomes;
}

namespace {

constexpr size_t kReportPoints = 2000;  // per pair in the report's chart

struct ReplayArgs {
  std::string sweep;  // "profit=FROM:TO:STEP,noise=FROM:TO:STEP"; empty: one replay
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
    if (word == "--depth") {
      while (i + 1 < args.size() && !args[i + 1].starts_with("--")) parsed.depth_paths.push_back(args[++i]);
      continue;
    }
    if (word != "--pairs" && word != "--balances" && word != "--fee" && word != "--exchange-info" &&
        word != "--sweep" && word != "--report")
      return Error{"unknown argument " + word};
    auto value = next();
    if (!value.ok()) return value.error();
    if (word == "--pairs") parsed.pairs_path = value.value();
    if (word == "--balances") parsed.balances = value.value();
    if (word == "--exchange-info") parsed.exchange_info_path = value.value();
    if (word == "--sweep") parsed.sweep = value.value();
    if (word == "--report") parsed.report_path = value.value();
    if (word == "--fee") {
      // A percentage: "0.1" is 0.1 %, which is 100000 units of a fraction.
      auto pct = parse_units(value.value());
      if (!pct || *pct > 100 * exchange::kUnitsPerOne) return Error{"--fee needs a percentage from 0 to 100"};
      parsed.fee_rate = *pct / 100;
    }
  }
  if (parsed.pairs_path.empty()) return Error{"--pairs FILE is needed"};
  if (parsed.depth_paths.empty()) return Error{"--depth FILE... is needed"};
  if (parsed.exchange_info_path.empty())
    parsed.exchange_info_path =
        (std::filesystem::path(parsed.depth_paths.front()).parent_path() / kRecordedExchangeInfo).string();
  return parsed;
}

// One swept setting: FROM:TO:STEP gives FROM, FROM+STEP, ... up to TO.
Result<std::vector<float>> sweep_values(const std::string& range) {
  float from = 0, to = 0, step = 0;
  char tail = 0;
  if (std::sscanf(range.c_str(), "%f:%f:%f%c", &from, &to, &step, &tail) != 3 || step <= 0 || to < from ||
      from < 0 || (to - from) / step > 1000)
    return Error{"bad range \"" + range + "\": expected FROM:TO:STEP, as 0.5:3:0.25"};
  std::vector<float> values;
  for (int i = 0;; ++i) {
    const float value = from + step * static_cast<float>(i);
    if (value > to + step * 1e-3f) break;
    values.push_back(value);
  }
  return values;
}

struct SweepGrid {
  std::vector<float> profit_pct = {};
  std::vector<float> noise_pct = {};
};

Result<SweepGrid> parse_sweep(const std::string& text) {
  SweepGrid grid;
  std::istringstream parts(text);
  for (std::string part; std::getline(parts, part, ',');) {
    const size_t equals = part.find('=');
    const std::string name = part.substr(0, equals);
    if (equals == std::string::npos || (name != "profit" && name != "noise"))
      return Error{"bad sweep \"" + part + "\": expected profit=FROM:TO:STEP or noise=FROM:TO:STEP"};
    auto values = sweep_values(part.substr(equals + 1));
    if (!values.ok()) return values.error();
    (name == "profit" ? grid.profit_pct : grid.noise_pct) = std::move(values).value();
  }
  if (grid.profit_pct.empty() && grid.noise_pct.empty()) return Error{"--sweep names no setting"};
  return grid;
}

// Replays every pair alone for every point of the grid (a setting left out of the
// grid keeps the pair's own value), on all cores, and prints each pair's results
// best profit first.
void run_sweep(const ReplaySetup& setup, const std::vector<RecordedEvent>& events, const SweepGrid& grid,
               std::ostream& out) {
  struct Point {
    size_t pair;
    float profit_pct;
    float noise_pct;
    PairOutcome outcome;
  };
  std::vector<Point> points;
  for (size_t p = 0; p < setup.pairs.size(); ++p) {
    const auto profits = grid.profit_pct.empty() ? std::vector<float>{setup.pairs[p].min_profit_pct} : grid.profit_pct;
    const auto noises = grid.noise_pct.empty() ? std::vector<float>{setup.pairs[p].noise_pct} : grid.noise_pct;
    for (float profit : profits)
      for (float noise : noises) points.push_back({p, profit, noise, {}});
  }
  // Each pair replays only its own events.
  std::vector<std::vector<RecordedEvent>> pair_events(setup.pairs.size());
  for (size_t p = 0; p < setup.pairs.size(); ++p) {
    const std::string symbol = upper(setup.pairs[p].base_asset) + upper(setup.pairs[p].quote_asset);
    for (const RecordedEvent& e : events)
      if (e.event.symbol == symbol) pair_events[p].push_back(e);
  }
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (size_t i; (i = next.fetch_add(1)) < points.size();) {
      Point& point = points[i];
      ReplaySetup one = setup;
      one.pairs = {setup.pairs[point.pair]};
      one.pairs[0].min_profit_pct = point.profit_pct;
      one.pairs[0].noise_pct = point.noise_pct;
      auto outcome = replay_events(one, pair_events[point.pair], nullptr);
      if (outcome.ok()) point.outcome = outcome.value().front();
    }
  };
  std::vector<std::thread> workers;
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  for (unsigned c = 0; c < cores; ++c) workers.emplace_back(work);
  for (std::thread& worker : workers) worker.join();

  std::stable_sort(points.begin(), points.end(), [](const Point& a, const Point& b) {
    return a.pair != b.pair ? a.pair < b.pair : a.outcome.profit > b.outcome.profit;
  });
  size_t shown_pair = points.size();
  for (const Point& point : points) {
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
}

}  // namespace

int run_replay_command(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  auto parsed = parse_replay_args(args);
  if (!parsed.ok()) {
    err << "replay: " << parsed.error().text << "\n"
        << "usage: quolva replay --pairs FILE --depth FILE... [--balances ASSET=AMOUNT,...] [--fee PCT] "
           "[--exchange-info FILE] [--report FILE.html] [--sweep profit=FROM:TO:STEP,noise=FROM:TO:STEP]\n";
    return 2;
  }
  const ReplayArgs& a = parsed.value();
  std::optional<SweepGrid> grid;
  if (!a.sweep.empty()) {
    auto swept = parse_sweep(a.sweep);
    if (!swept.ok()) {
      err << "replay: --sweep: " << swept.error().text << "\n";
      return 2;
    }
    grid = std::move(swept).value();
  }
  ReplaySetup setup;
  setup.fee_rate = a.fee_rate;
  if (!a.report_path.empty()) setup.chart_points = kReportPoints;
  auto pairs = read_pair_list(a.pairs_path);
  if (!pairs.ok()) {
    err << "replay: " << a.pairs_path << ": " << pairs.error().text << "\n";
    return 2;
  }
  setup.pairs = std::move(pairs).value();
  auto info = read_exchange_info_file(a.exchange_info_path);
  if (!info.ok()) {
    err << "replay: " << info.error().text << " (give --exchange-info FILE)\n";
    return 2;
  }
  setup.exchange_info = std::move(info).value();

  std::vector<RecordedEvent> events;
  for (const std::string& path : a.depth_paths) {
    auto read = read_recording(path);
    if (!read.ok()) {
      err << "replay: " << read.error().text << "\n";
      return 2;
    }
    for (RecordedEvent& e : read.value()) events.push_back(std::move(e));
  }
  // Files may be given in any order and may overlap; receive order is the replay order.
  std::stable_sort(events.begin(), events.end(),
                   [](const RecordedEvent& x, const RecordedEvent& y) { return x.time_ms < y.time_ms; });

  if (a.balances.empty()) {
    setup.balances = default_replay_balances(setup.pairs, events);
  } else {
    auto balances = exchange::parse_balance_list(a.balances);
    if (!balances.ok()) {
      err << "replay: --balances: " << balances.error().text << "\n";
      return 2;
    }
    setup.balances = std::move(balances).value();
  }

  if (grid) {
    out << "Sweeping " << events.size() << " events, fee " << short_units(a.fee_rate * 100)
        << " %; orders are simulated, not sent\n";
    run_sweep(setup, events, *grid, out);
    return 0;
  }
  out << "Replaying " << events.size() << " events, fee " << short_units(a.fee_rate * 100)
      << " %; orders are simulated, not sent\n";
  auto outcomes = replay_events(setup, events, [&](int64_t time_ms, std::string_view message) {
    out << order_log_time(time_ms) << " " << message << "\n";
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

}  // namespace quolva
