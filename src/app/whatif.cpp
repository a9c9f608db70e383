/*
 * Replays one pair's recorded depth events over a grid of settings and reports the outcome next to
 * the ledger's own figures. run_whatif reads the recording once, collecting the pair's state at
 * the start of the window in a Start and its events in a vector. It then expands the request into
 * grid points, replays the same events at each point on worker threads, and ranks the points by
 * net profit. The row and exchange information must be settled before the grid and the replay
 * setup are built, since both read them. whatif_json turns the result into text, naming the best
 * points by their position in the grid.
 */
#include "app/whatif.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <mutex>
#include <thread>

#include "app/replay_sweep.h"
#include "app/worker_pool.h"
#include "base/json_writer.h"
#include "engine/ledger.h"
#include "engine/record_lines.h"
#include "engine/record_payloads.h"
#include "engine/trading_recording.h"
#include "exchange/decimal_units.h"
#include "exchange/market_fill.h"
#include "exchange/replies.h"

namespace quolva {

namespace {

constexpr int64_t kHour_ms = 3600 * 1000;
constexpr size_t kBestShown = 5;

// An empty field gives a grid axis of one value, the pair's own setting, so it does not multiply
// the number of points.
Result<std::vector<float>> values_of(const std::string& field, const char* name, float own) {
  if (field.empty()) return std::vector<float>{own};
  auto values = sweep_range(field);
  if (!values.ok()) return Error{"\"" + std::string(name) + "\": " + values.error().text};
  return values;
}

Result<std::vector<int32_t>> shares_of(const std::string& field, const char* name, int32_t own) {
  if (field.empty()) return std::vector<int32_t>{own};
  auto values = sweep_range(field);
  std::vector<int32_t> shares;
  if (values.ok()) {
    for (float v : values.value()) {
      // Tested before the cast, as converting a float that does not fit an int32_t is undefined.
      // 10.5 fails because it rounds to 10, and a NaN fails because it equals nothing. Clearing
      // the list sends one bad value down the same error path as a field that did not parse.
      if (v < 1 || v > 100 || std::nearbyint(v) != v) {
        shares.clear();
        break;
      }
      shares.push_back(static_cast<int32_t>(v));
    }
  }
  if (shares.empty())
    return Error{"\"" + std::string(name) +
                 "\" must be a whole percent from 1 to 100, or FROM:TO:STEP of them, not \"" + field + "\""};
  return shares;
}

// The row of `symbol` in `rows`, if any.
std::optional<PairConfig> row_of(const std::vector<PairConfig>& rows, const std::string& symbol) {
  for (const PairConfig& row : rows)
    if (row.symbol() == symbol) return row;
  return std::nullopt;
}

// The files a span from `from_ms` on needs: from the one before the last begun by
// then. A file opens with a snapshot of the state at its hour's first event; the one
// before covers an hour in which none came.
std::vector<std::string> files_from(const std::vector<std::string>& files, int64_t from_ms) {
  size_t first = 0;
  for (size_t i = 0; i < files.size(); ++i) {
    const std::string name = files[i].substr(files[i].find_last_of('/') + 1);
    const auto start = record_file_start_ms(name);
    // The last match wins, so the files must come in the order written. A name without a readable
    // start time never becomes the first file, but is still returned if it lies after it.
    if (start && *start <= from_ms) first = i;
  }
  // With files begun at 10:00, 11:00 and 12:00 and a window from 12:30, the loop stops on the
  // 12:00 file and this steps back to the 11:00 one.
  if (first > 0) --first;
  return {files.begin() + static_cast<std::ptrdiff_t>(first), files.end()};
}

// What the recording shows of the pair at the start of the span.
struct Start {
  std::optional<PairConfig> row;
  std::optional<exchange::SymbolInfo> info;
  std::optional<exchange::AccountInfo> account;
  // This name and the paper flag below stay as they are when no start record comes before the
  // window.
  std::string ledger = "ledger";
  bool paper = false;
};

// A list without the pair leaves the row found earlier in place instead of clearing it.
void take_rows(Start& start, const std::vector<PairConfig>& rows, const std::string& symbol) {
  if (auto row = row_of(rows, symbol)) start.row = std::move(row);
}

void take_info(Start& start, const exchange::ExchangeInfo& info, const std::string& symbol) {
  for (const exchange::SymbolInfo& s : info.symbols)
    if (s.symbol == symbol) start.info = s;
}

// Takes what a record before the span (or, for what is still missing, in it) shows.
void take_start(Start& start, const Record& r, const std::string& symbol, bool before_span) {
  // Records come in the order written, so before the window each later one replaces what an
  // earlier one gave, and the last state before the window stands. Inside the window a record may
  // only fill a gap; otherwise the replay would begin from a state the pair reached later.
  switch (r.kind) {
    case RecordKind::kStart:
      if (auto s = parse_start(r.json); s.ok() && before_span) {
        start.ledger = s.value().ledger;
        start.paper = s.value().paper;
      }
      break;
    case RecordKind::kPass:
      if (auto pass = parse_pass(r.json); pass.ok() && (before_span || !start.row)) {
        take_rows(start, pass.value().rows, symbol);
        take_info(start, pass.value().info, symbol);
      }
      break;
    case RecordKind::kState:
      if (before_span || !start.row) {
        if (auto rows = snapshot_rows(r.json); rows.ok()) take_rows(start, rows.value(), symbol);
        if (auto info = snapshot_info(r.json); info.ok()) take_info(start, info.value(), symbol);
      }
      break;
    case RecordKind::kApply:
      // Taken only before the window: a row changed inside it must not alter the state the replay
      // starts from.
      if (auto e = parse_row_record(r.json); e.ok() && before_span && e.value().row.symbol() == symbol)
        start.row = e.value().row;
      break;
    case RecordKind::kOutcome:
      if (before_span || !start.account) {
        auto o = parse_outcome(r.json);
        // Only an account call that succeeded carries balances; a failed call or an unreadable
        // reply keeps the account known so far.
        if (o.ok() && o.value().call == CallKind::kAccount && !o.value().error) {
          if (auto account = exchange::parse_account(o.value().reply); account.ok()) start.account = account.value();
        }
      }
      break;
    default:
      break;
  }
}

// The daemon's own figures of the pair over the span, from its ledger.
ProfitSpan real_figures(const std::string& dir, bool paper, const std::string& pair, int64_t from_ms,
                        int64_t to_ms) {
  Ledger ledger(dir, paper);
  (void)ledger.load();
  std::vector<LedgerEntry> entries;
  const std::vector<std::string> pairs = ledger.pairs();
  for (const LedgerEntry& e : ledger.entries()) {
    const auto at = static_cast<size_t>(e.pair);
    // Both ends of the window count. A negative pair index turns into a huge size_t and fails the
    // bounds test, so it never reaches pairs[at].
    if (e.time_ms >= from_ms && e.time_ms <= to_ms && at < pairs.size() && pairs[at] == pair) entries.push_back(e);
  }
  const ProfitReport report = profit_report(entries, pairs, ledger.assets(), TimeZone(), to_ms);
  // The report was built from the window's entries alone, so its all-time figures are those of the
  // window. A pair without entries there falls through to empty figures.
  for (const ProfitFigures& f : report.pairs)
    if (f.pair == pair) return f.all_time;
  return {};
}

void write_span(json::Writer& w, const ProfitSpan& span) {
  std::string fees = figure_text(span.fees);
  w.key("orders").value(span.trades).key("net").value(figure_text(span.profit)).key("fees").value(fees);
}

void write_settings(json::Writer& w, const WhatIfSettings& s) {
  w.key("profit").value(s.profit_pct).key("noise").value(s.noise_pct).key("amountbuy").value(s.buy_share_pct)
      .key("amountsell").value(s.sell_share_pct);
}

}  // namespace

// The nesting of the loops fixes each point's index, which the result's best list refers to. With
// two profits and three noises and single amounts, index 4 is the second profit with the second
// noise.
Result<std::vector<WhatIfSettings>> whatif_points(const WhatIfRequest& request, const PairConfig& own) {
  if (request.hours != 1 && request.hours != 6 && request.hours != 24) return Error{"\"hours\" must be 1, 6 or 24"};
  auto profits = values_of(request.profit, "profit", own.min_profit_pct);
  if (!profits.ok()) return profits.error();
  auto noises = values_of(request.noise, "noise", own.noise_pct);
  if (!noises.ok()) return noises.error();
  auto buys = shares_of(request.amount_buy, "amountbuy", own.buy_share_pct);
  if (!buys.ok()) return buys.error();
  auto sells = shares_of(request.amount_sell, "amountsell", own.sell_share_pct);
  if (!sells.ok()) return sells.error();
  // Counted in 64 bits: size_t is 32 on the box, and each range may hold 1000 points.
  const uint64_t count = uint64_t(profits.value().size()) * noises.value().size() * buys.value().size() *
                         sells.value().size();
  // Checked before the points are built: 11 profits by 5 noises make 55 and are refused.
  if (count > kWhatIfMaxPoints)
    return Error{"the grid has " + std::to_string(count) + " points; at most " + std::to_string(kWhatIfMaxPoints)};
  std::vector<WhatIfSettings> points;
  for (float profit : profits.value())
    for (float noise : noises.value())
      for (int32_t buy : buys.value())
        for (int32_t sell : sells.value()) points.push_back({profit, noise, buy, sell});
  return points;
}

namespace {

// The recording's files from `from_ms` on: the start records of `symbol` (those before
// the window too) into `start`, and its depth events within the window into `events`.
Status read_window(const WhatIfInputs& in, const std::string& symbol, int64_t from_ms, int64_t to_ms, Start& start,
                   std::vector<RecordedEvent>& events) {
  for (const std::string& path : files_from(in.files, from_ms)) {
    RecordLineReader reader;
    reader.only_symbol(symbol);
    // Set when a record lies beyond the window. Returning false ends the current file only, so the
    // flag is needed to keep the outer loop from opening the later ones.
    bool past = false;
    const Status read = for_each_record_line(path, [&](std::string_view line) {
      auto record = reader.read(line);
      // A line the reader gives no record for is passed over, and reading goes on.
      if (!record) return true;
      if (record->time_ms > to_ms) {
        past = true;
        return false;
      }
      const bool before = record->time_ms < from_ms;
      if (record->kind != RecordKind::kDepth) {
        // Runs for records before the window and in it; take_start decides from the flag what each
        // may still change. Depth events from before the window are dropped, as the replay starts
        // at its edge.
        take_start(start, *record, symbol, before);
      } else if (!before && record->event.symbol == symbol) {
        events.push_back({record->time_ms, std::move(record->event)});
      }
      return true;
    });
    if (!read.ok()) return read;
    if (past) break;
  }
  return ok_status();
}

// The replay's exchange, fee and balances: the account as recorded, else the defaults.
ReplaySetup setup_of(const Start& start, const std::vector<RecordedEvent>& events) {
  // Both start.info and start.row must be set, as they are read without a test; run_whatif returns
  // an error before this when either is absent.
  ReplaySetup setup;
  setup.exchange_info.symbols = {*start.info};
  setup.fee_rate = exchange::kDefaultSimulatedFee;
  // The fills are kept because whatif_json writes those of the best point as the order list.
  setup.keep_fills = true;
  if (start.account) {
    for (const exchange::Balance& b : start.account->balances)
      if (b.asset == start.row->upper_base_asset() || b.asset == start.row->upper_quote_asset() || b.asset == "BNB")
        setup.balances[b.asset] = exchange::parse_units(b.free).value_or(0);
  } else {
    setup.balances = default_replay_balances({*start.row}, events);
  }
  return setup;
}

// Replays `events` at each of `settings` on the workers, into `points`.
void replay_points(const WhatIfInputs& in, const ReplaySetup& setup, const PairConfig& own,
                   const std::vector<WhatIfSettings>& settings, const std::vector<RecordedEvent>& events,
                   std::vector<WhatIfPoint>& points) {
  // Sized before the workers start, so each writes to its own element without a lock and no
  // element moves meanwhile.
  points.resize(settings.size());
  std::mutex progress_mutex;
  size_t done = 0;
  run_on_workers(points.size(), in.threads, [&](size_t i) {
    WhatIfPoint& point = points[i];
    point.settings = settings[i];
    // Each point works on its own copy of the setup and row, so no replay sees another's settings.
    // Fields of the row outside the four settings stay the pair's own.
    ReplaySetup one = setup;
    PairConfig row = own;
    row.min_profit_pct = point.settings.profit_pct;
    row.noise_pct = point.settings.noise_pct;
    row.buy_share_pct = point.settings.buy_share_pct;
    row.sell_share_pct = point.settings.sell_share_pct;
    one.pairs = {row};
    if (auto outcome = replay_events(one, events, nullptr); outcome.ok()) {
      // The setup holds one pair, so the first outcome is this point's. When the replay fails, the
      // point keeps its settings and default figures.
      const PairOutcome& o = outcome.value().front();
      point.orders = o.orders;
      point.net = o.ledger;
      point.fills = o.fills;
    }
    std::lock_guard lock(progress_mutex);
    // Under the lock: the points then take their pause one after another, whatever the
    // number of workers.
    if (in.point_delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(in.point_delay_ms));
    ++done;
    // Called under the lock, so the calls never overlap and the count rises by one each time,
    // whichever point finished. A slow callback holds up the other workers here.
    if (in.progress) in.progress(done, points.size());
  });
}

// The positions of the best points by net profit, at most kBestShown; a point without
// a figure comes after those with one.
std::vector<size_t> best_points(const std::vector<WhatIfPoint>& points) {
  std::vector<size_t> order(points.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  // Stable, so equal profits keep grid order. Profits of 1.5, none, 2.0 and 1.5 give the positions
  // 2, 0, 3, 1. Two points without a figure compare as equal, which keeps the ordering consistent.
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    const auto x = points[a].net.profit.value(), y = points[b].net.profit.value();
    if (!x || !y) return x.has_value() && !y.has_value();
    return *x > *y;
  });
  order.resize(std::min(order.size(), kBestShown));
  return order;
}

}  // namespace

Result<WhatIfResult> run_whatif(const WhatIfInputs& in) {
  const std::string& symbol = in.request.symbol;
  WhatIfResult result;
  result.symbol = symbol;
  result.to_ms = in.now_ms;
  // The window reaches back from now_ms: 6 hours are 21,600,000 ms.
  result.from_ms = in.now_ms - int64_t{in.request.hours} * kHour_ms;

  Start start;
  std::vector<RecordedEvent> events;
  if (auto read = read_window(in, symbol, result.from_ms, result.to_ms, start, events); !read.ok())
    return read.error();
  // The recording comes first, and the caller's pair list and exchange information serve only
  // where it showed nothing.
  if (!start.row) start.row = row_of(in.pairs, symbol);
  if (!start.row) return Error{symbol + " is neither in the recording nor in the pair list"};
  if (!start.info) take_info(start, in.exchange_info, symbol);
  if (!start.info) return Error{"no exchange information of " + symbol + " (recordings/exchangeinfo.json)"};
  if (events.empty()) return Error{"the recording holds no event of " + symbol + " in the last " +
                                   std::to_string(in.request.hours) + (in.request.hours == 1 ? " hour" : " hours")};
  // The grid can only be built now, since fields left empty take their value from the row just
  // found.
  auto settings = whatif_points(in.request, *start.row);
  if (!settings.ok()) return settings.error();

  result.own = *start.row;
  result.quote = start.row->upper_quote_asset();
  result.events = static_cast<int64_t>(events.size());
  // Without a working folder the real figures keep their defaults. The ledger is found by the name
  // the recording gave, under that folder, and the pair is looked up there in the form BTC/USDT.
  if (!in.working_dir.empty()) {
    result.real = real_figures(in.working_dir + "/" + start.ledger, start.paper,
                               start.row->upper_base_asset() + "/" + result.quote, result.from_ms, result.to_ms);
  }
  replay_points(in, setup_of(start, events), *start.row, settings.value(), events, result.points);
  result.best = best_points(result.points);
  return result;
}

std::string whatif_json(const WhatIfResult& r) {
  json::Writer w;
  w.begin_object().key("symbol").value(r.symbol).key("quote").value(r.quote).key("from").value(r.from_ms).key("to")
      .value(r.to_ms).key("events").value(r.events);
  w.key("real").begin_object();
  write_span(w, r.real);
  w.end_object();
  w.key("own").begin_object();
  write_settings(w, {r.own.min_profit_pct, r.own.noise_pct, r.own.buy_share_pct, r.own.sell_share_pct});
  w.end_object();
  w.key("points").begin_array();
  for (const WhatIfPoint& p : r.points) {
    w.begin_object();
    write_settings(w, p.settings);
    w.key("orders").value(p.orders).key("net").value(figure_text(p.net.profit)).key("fees")
        .value(figure_text(p.net.fees));
    w.end_object();
  }
  w.end_array().key("best").begin_array();
  // These are zero-based positions in the points array above, so that array must keep its order.
  for (size_t i : r.best) w.value(static_cast<int64_t>(i));
  w.end_array().key("orders").begin_array();
  // The order list is that of the top-ranked point alone, and stays an empty array when there are
  // no points.
  if (!r.best.empty()) {
    for (const ChartOrder& o : r.points[r.best.front()].fills) {
      w.begin_array().value(o.time_ms).value(int32_t{o.buy ? 1 : 2}).value(static_cast<float>(o.price)).end_array();
    }
  }
  w.end_array().end_object();
  return w.take();
}

}  // namespace quolva
