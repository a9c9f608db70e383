/*
 * Runs recorded depth events through the trader against a simulated account and sums up what each
 * pair earned. replay_events sets up a trader with its own state, journal and ledger in a scratch
 * directory, loads the pairs, then feeds the events in order; each moves the replay's clock, is
 * shown to the account and goes to the trader under the state's lock. Afterwards each pair row
 * gets an outcome from the account's orders, the ledger's figures and what was seen on the way.
 */
#include "app/replay.h"

#include <algorithm>

#include "app/scratch_dir.h"
#include "base/log.h"
#include "engine/ledger.h"
#include "engine/order_journal.h"
#include "engine/profit.h"
#include "engine/trader.h"
#include "engine/trading_state.h"
#include "engine/waiting_for.h"
#include "exchange/decimal_units.h"
#include "exchange/simulated_account.h"

namespace quolva {

namespace {

using exchange::multiply_units;
using exchange::parse_units;

}  // namespace

std::map<std::string, int64_t> default_replay_balances(const std::vector<PairConfig>& pairs,
                                                       const std::vector<RecordedEvent>& events) {
  const int64_t kWorth = 1000 * exchange::kUnitsPerOne;
  std::map<std::string, int64_t> balances;
  for (const PairConfig& pair : pairs) {
    const std::string base = pair.upper_base_asset(), quote = pair.upper_quote_asset();
    balances[quote] = kWorth;
    for (const RecordedEvent& recorded : events) {
      if (recorded.event.symbol != pair.symbol() || recorded.event.bids.empty()) continue;
      const int64_t bid = parse_units(recorded.event.bids.front().price).value_or(0);
      // At a first bid of 50, 1000 of the quote gives 20 of the base. A bid that is not above 0
      // sets no base amount, and later events are not tried.
      if (bid > 0) balances[base] = exchange::divide_units(kWorth, bid);
      break;
    }
  }
  return balances;
}

namespace {

// What the replay saw on its way through the events: each symbol's last bid and its
// chart.
struct ReplaySeen {
  std::map<std::string, int64_t> last_bid;
  std::map<std::string, std::vector<ChartPoint>> charts;
};

// Every event through the trading step, as the stream handler runs it; `now_ms`
// follows the events' times.
ReplaySeen feed_events(const ReplaySetup& setup, const std::vector<RecordedEvent>& events,
                       exchange::SimulatedAccount& account, TradingState& state, Trader& trader, int64_t& now_ms) {
  ReplaySeen seen;
  std::map<std::string, size_t> events_of;
  if (setup.chart_points > 0)
    for (const RecordedEvent& recorded : events) ++events_of[recorded.event.symbol];
  std::map<std::string, size_t> counted;
  for (const RecordedEvent& recorded : events) {
    // Set before the trader runs, because the order echo reads this variable to stamp its
    // messages.
    now_ms = recorded.time_ms;
    // The account sees the event before the trader does, so an order sent on it meets this event's
    // book, not the one before.
    account.observe(recorded.event, recorded.time_ms);
    if (!recorded.event.bids.empty())
      seen.last_bid[recorded.event.symbol] = parse_units(recorded.event.bids.front().price).value_or(0);
    MutexLock lock(state.mutex());
    trader.lock_is_held();
    trader.on_depth_event(recorded.event);
    if (setup.chart_points == 0) continue;
    // Every k-th event of the pair, so a long recording stays a readable chart.
    const size_t every = std::max<size_t>(1, events_of[recorded.event.symbol] / setup.chart_points);
    if (counted[recorded.event.symbol]++ % every != 0) continue;
    const int at = state.find_pair(recorded.event.symbol);
    if (at < 0) continue;
    const PairState& p = state.pairs()[static_cast<size_t>(at)];
    ChartPoint point{recorded.time_ms, p.best_bid, p.best_ask, p.extreme_price, 0};
    if (p.best_profit > 0 && p.noise_band_pct() > 0) point.band = p.band_edge_price();
    seen.charts[recorded.event.symbol].push_back(point);
  }
  return seen;
}

int64_t balance_of(const std::map<std::string, int64_t>& balances, const std::string& asset) {
  auto it = balances.find(asset);
  return it == balances.end() ? int64_t{0} : it->second;
}

// One pair row's outcome. The orders, fills and chart of a symbol go to its first row.
PairOutcome outcome_of(const PairConfig& pair, bool first_row, const ReplaySetup& setup,
                       const exchange::SimulatedAccount& account, const ProfitReport& ledger_figures,
                       ReplaySeen& seen, TradingState& state) {
  PairOutcome o;
  o.base_asset = pair.upper_base_asset();
  o.quote_asset = pair.upper_quote_asset();
  o.symbol = pair.symbol();
  // The ledger names a pair BASE/QUOTE, not by symbol. These figures go to each row of the pair,
  // not just its first.
  for (const ProfitFigures& figures : ledger_figures.pairs)
    if (figures.pair == o.base_asset + "/" + o.quote_asset) o.ledger = figures.all_time;
  // A second row with the same symbol keeps zeros here, so adding up the rows counts no order
  // twice.
  if (first_row) {
    for (const exchange::SimulatedOrder& order : account.orders()) {
      if (order.symbol != o.symbol) continue;
      exchange::Funds change;
      exchange::settle(order.fill, change);
      o.base_change += change.base;
      o.quote_change += change.quote;
      ++o.orders;
      ++(order.fill.side == Side::kBuy ? o.buys : o.sells);
      if (setup.chart_points > 0 || setup.keep_fills)
        o.fills.push_back({order.time_ms, order.fill.side == Side::kBuy,
                           static_cast<double>(order.fill.price) / exchange::kUnitsPerOne});
    }
  }
  o.last_bid = balance_of(seen.last_bid, o.symbol);
  // Base amounts may be negative here (a sell), so value them by sign.
  auto value = [&](int64_t base) {
    return base < 0 ? -multiply_units(-base, o.last_bid) : multiply_units(base, o.last_bid);
  };
  // Buying 1 at 100 with a last bid of 110 gives -100 + 110 = 10, leaving fees aside.
  o.profit = o.quote_change + value(o.base_change);
  o.held_value = balance_of(setup.balances, o.quote_asset) + value(balance_of(setup.balances, o.base_asset));
  const auto final_balances = account.balances();
  // Balances of the whole account: pairs that share an asset show the same amount.
  o.final_base = balance_of(final_balances, o.base_asset);
  o.final_quote = balance_of(final_balances, o.quote_asset);
  // Moves the chart out, so it can be taken once; a later row of the symbol has none.
  if (first_row) o.chart = std::move(seen.charts[o.symbol]);
  MutexLock lock(state.mutex());
  const int at = state.find_pair(o.symbol);
  if (at >= 0) o.waiting_for = waiting_for(state.pairs()[static_cast<size_t>(at)]);
  return o;
}

}  // namespace

Result<std::vector<PairOutcome>> replay_events(
    const ReplaySetup& setup, const std::vector<RecordedEvent>& events,
    const std::function<void(int64_t time_ms, std::string_view message)>& on_order) {
  // Declared first and so destroyed last, after the journal, ledger and trader that are given
  // paths in it.
  ScratchDir scratch;
  if (scratch.path().empty()) return Error{system_error_text("create a scratch directory in", "/tmp")};

  Log log;
  log.set_diagnostic(false);
  int64_t now_ms = 0;
  if (on_order) log.set_order_echo([&](std::string_view message) { on_order(now_ms, message); });
  exchange::SimulatedAccount account(setup.exchange_info, setup.balances, setup.fee_rate);
  TradingState state(log, scratch.path() + "/exchange.cfg", "*SIM*");
  OrderJournal journal(scratch.path() + "/orders.journal");
  // The replay's fills go into a ledger of its own, read back for its profit table
  // by the same code as the dashboard's figures.
  Ledger ledger(scratch.path() + "/ledger", true);
  Trader trader(state, account, scratch.path() + "/.prgrunok", journal, ledger);
  {
    // The pairs must be loaded before any event is fed, and this block must end first too, since
    // feed_events takes the same lock for each event.
    MutexLock lock(state.mutex());
    state.set_exchange_info(std::make_shared<const exchange::ExchangeInfo>(setup.exchange_info));
    trader.lock_is_held();
    (void)trader.begin_pass(setup.pairs);
  }
  ReplaySeen seen = feed_events(setup, events, account, state, trader, now_ms);

  // The last event's time is passed, not the clock's, so the report does not depend on when the
  // replay is run; without events it is 0, as back() needs at least one.
  const ProfitReport ledger_figures = profit_report(ledger.entries(), ledger.pairs(), ledger.assets(), TimeZone(),
                                                   events.empty() ? 0 : events.back().time_ms);
  std::vector<PairOutcome> outcomes;
  for (const PairConfig& pair : setup.pairs) {
    const bool first_row = std::none_of(outcomes.begin(), outcomes.end(),
                                        [&](const PairOutcome& other) { return other.symbol == pair.symbol(); });
    outcomes.push_back(outcome_of(pair, first_row, setup, account, ledger_figures, seen, state));
  }
  return outcomes;
}

std::vector<RecordedEvent> events_of_pair(const PairConfig& pair, const std::vector<RecordedEvent>& events) {
  const std::string symbol = pair.symbol();
  std::vector<RecordedEvent> own;
  for (const RecordedEvent& e : events)
    if (e.event.symbol == symbol) own.push_back(e);
  return own;
}

}  // namespace quolva
