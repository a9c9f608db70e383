/*
 * Simulates an exchange for market orders, with amounts kept as integers in units of 1e-8. Prices
 * come from one book per symbol, which a walk, a replay or a caller replaces as a whole; a fill
 * reads the best level and moves the account's balances but leaves the book as it was. An accepted
 * order fills at once, follows a queued fate, or waits for fill_due_orders or advance_order.
 * Placing reserves no funds, so a fill checks the balance again. Public methods that touch
 * changing state lock the mutex themselves; the private helpers expect it to be held already.
 */
#include "market.h"

#include <algorithm>
#include <cmath>

#include "decimal.h"
#include "exchange/market_fill.h"

namespace sandbox {

namespace {

// The walk pulls the price back toward its start by this fraction of the gap
// each tick, so it wanders a few tenths of a percent but never drifts away.
constexpr double kMeanReversion = 0.05;
// Now and then the market swings by about 1% in one tick: the moves a trader
// with a profit target of a few tenths of a percent waits for.
constexpr double kSwingChance = 0.02;
constexpr double kSwingFraction = 0.01;
constexpr int kBookLevels = 5;

ApiError error(int code, std::string msg, int http_status = 400) {
  return ApiError{http_status, code, std::move(msg)};
}

// Truncates to a multiple of `step`, which must not be 0: 1234567 with step 1000 gives 1234000.
int64_t round_down(int64_t value, int64_t step) { return value / step * step; }

}  // namespace

Market::Market(const Scenario& scenario, uint64_t seed)
    : scenario_(scenario), rng_(seed), free_(scenario.balances) {
  // The states keep pointers into scenario_.symbols, the market's own const copy, so they stay
  // valid as long as the market does. The opening books are drawn in the scenario's order, so
  // reordering its symbols changes them even with the same seed.
  for (const SymbolSetup& setup : scenario_.symbols) {
    double mid = static_cast<double>(setup.price) / kUnitsPerOne;
    // With a depth replay in the scenario the walks start switched off; set_walk can still turn
    // one on.
    SymbolState state{&setup, mid, mid, scenario_.depth_replay.empty(), {}, next_update_id_++};
    state.book = book_around(setup, mid);
    symbols_.emplace(setup.symbol, std::move(state));
    // Adds a missing asset at 0 and leaves a balance the scenario gave untouched.
    free_.try_emplace(setup.base, 0);
    free_.try_emplace(setup.quote, 0);
  }
}

// States are only marked as delisted, not erased, so the pointer into the map stays valid, but it
// may be used only while the lock is held.
Market::SymbolState* Market::listed(const std::string& symbol) {
  auto it = symbols_.find(symbol);
  return it == symbols_.end() || !it->second.listed ? nullptr : &it->second;
}

const SymbolSetup* Market::find_symbol(const std::string& symbol) {
  quolva::MutexLock lock(mutex_);
  SymbolState* state = listed(symbol);
  return state ? state->setup : nullptr;
}

std::vector<ListedSymbol> Market::listed_symbols() {
  quolva::MutexLock lock(mutex_);
  std::vector<ListedSymbol> list;
  for (const SymbolSetup& setup : scenario_.symbols)
    if (const SymbolState* state = listed(setup.symbol)) list.push_back({&setup, state->status});
  return list;
}

// Keeps the address of `status`, not a copy, so the caller must pass an object that outlives its
// use here.
bool Market::set_status(const std::string& symbol, const SymbolStatus& status) {
  quolva::MutexLock lock(mutex_);
  SymbolState* state = listed(symbol);
  if (!state) return false;
  state->status = &status;
  return true;
}

// Turning the walk off here, together with set_walk refusing delisted symbols, is what lets tick()
// step walking symbols without a listed check. Balances need no change, since an open order holds
// no reserved funds; what it has already filled stays on it.
bool Market::delist(const std::string& symbol, int64_t now_ms) {
  quolva::MutexLock lock(mutex_);
  SymbolState* state = listed(symbol);
  if (!state) return false;
  state->listed = false;
  state->walking = false;
  // The exchange takes a delisted symbol's open orders off the book itself.
  for (Order& order : orders_) {
    if (order.symbol != symbol || !order.open()) continue;
    order.status = "EXPIRED";
    order.update_ms = now_ms;
  }
  return true;
}

std::map<std::string, int64_t> Market::balances() {
  quolva::MutexLock lock(mutex_);
  return free_;
}

void Market::set_balances(const std::map<std::string, int64_t>& free) {
  quolva::MutexLock lock(mutex_);
  // Overwrites the named assets rather than adding to them; assets that are not named keep their
  // balance.
  for (const auto& [asset, amount] : free) free_[asset] = amount;
}

namespace {

// The values are matched by position, so their order here must follow the fields of LotRules.
quolva::exchange::LotRules rules_of(const SymbolSetup& setup) {
  return {setup.min_qty, setup.max_qty, setup.step_size, setup.min_notional, setup.legacy_min_notional};
}

quolva::Side side_of(bool buy) { return buy ? quolva::Side::kBuy : quolva::Side::kSell; }

}  // namespace

Outcome<Order> Market::place_market_order(const OrderRequest& request, int64_t now_ms) {
  quolva::MutexLock lock(mutex_);
  SymbolState* state = listed(request.symbol);
  if (!state) return error(-1121, "Invalid symbol.");
  const SymbolSetup& setup = *state->setup;
  const Book& book = state->book;
  const std::vector<Level>& side = request.buy ? book.asks : book.bids;
  const quolva::exchange::Funds funds{free_[setup.base], free_[setup.quote]};
  auto decided = quolva::exchange::decide_market_fill(rules_of(setup), side_of(request.buy),
                                                      side.empty() ? 0 : side.front().price, request.quantity,
                                                      request.quote_qty, funds, 0);
  // Filters are the API's check; the trading phase, the book and the balance the
  // matching engine's, which comes after.
  constexpr int kFilterFailure = -1013;
  if (!decided.ok() && decided.error().code == kFilterFailure)
    return error(decided.error().code, decided.error().text);
  // Stands between the two kinds of error on purpose: an order that breaks a filter gets the
  // filter error even on a refusing symbol, while one that only lacks balance gets the refusal.
  if (!state->status->refusal.empty()) return error(-2010, std::string(state->status->refusal));
  if (!decided.ok()) return error(decided.error().code, decided.error().text);
  // From here on only this quantity counts: request.quantity is 0 when the order was given as a
  // quote amount.
  const int64_t quantity = decided.value().quantity;
  if (!request.client_order_id.empty()) {
    // Looks at the open orders of all symbols; a client id may be used again once its order is
    // filled, canceled or expired.
    for (const Order& order : orders_)
      if (order.open() && order.client_order_id == request.client_order_id)
        return error(-2010, "Duplicate order sent.");
  }

  Order order;
  order.symbol = request.symbol;
  order.order_id = next_order_id_++;
  order.client_order_id = request.client_order_id.empty()
                              ? "sandbox" + std::to_string(order.order_id)
                              : request.client_order_id;
  order.buy = request.buy;
  order.orig_qty = quantity;
  order.orig_quote_qty = request.quote_qty;
  order.status = "NEW";
  order.time_ms = order.update_ms = now_ms;
  // A fate is taken off the queue only after every check has passed, so a refused order does not
  // use one up. It replaces order_open_ms entirely: due_ms stays 0, and what the fate leaves open
  // waits for advance_order or a cancel.
  if (!fates_.empty()) {
    OrderFate fate = fates_.front();
    fates_.pop_front();
    // The share is cut to whole steps: half (50000000) of 15000 units is 7500, which a step of
    // 1000 makes 7000. A share below one step fills nothing.
    int64_t part = round_down(multiply_units(quantity, fate.fill_fraction), setup.step_size);
    if (part > 0) fill(order, part, now_ms);
    // The fill may already have completed the order or expired it for lack of funds or book;
    // neither result is overwritten.
    if (fate.expire && order.open()) {
      order.status = "EXPIRED";
      order.expiry_reason = fate.expiry_reason;
    }
  } else if (scenario_.order_open_ms == 0) {
    fill(order, quantity, now_ms);
  } else {
    // No balance moves yet; price and funds are looked at afresh when the order comes due.
    order.due_ms = now_ms + scenario_.order_open_ms;
  }
  // Stored after any immediate fill, so the record and the returned copy agree.
  orders_.push_back(order);
  return order;
}

// Fills `qty` more at the book's current best level and moves the balances; an
// order the book or the account can no longer serve expires instead.
bool Market::fill(Order& order, int64_t qty, int64_t now_ms) {
  SymbolState& state = symbols_.at(order.symbol);
  const std::vector<Level>& side = order.buy ? state.book.asks : state.book.bids;
  order.update_ms = now_ms;
  if (side.empty()) {
    order.status = "EXPIRED";
    return false;
  }
  const SymbolSetup& setup = *state.setup;
  // The whole quantity trades at this one price, whatever size the level shows.
  const int64_t price = side.front().price;
  const int64_t quote = multiply_units(price, qty);
  const std::optional<int64_t> in_bnb = bnb_fee(setup, qty, quote);
  // Paid in BNB, the trade itself carries no fee; else it comes out of what it receives.
  const quolva::exchange::Fill part =
      quolva::exchange::fill_at(side_of(order.buy), price, qty, in_bnb ? 0 : scenario_.fee_rate);
  quolva::exchange::Funds funds{free_[setup.base], free_[setup.quote]};
  // The balance may have changed since the order was placed, through other fills or set_balances.
  // Expiring here keeps the earlier fills and moves nothing.
  if (order.buy ? funds.quote < part.quote : funds.base < qty) {
    order.status = "EXPIRED";
    return false;
  }
  quolva::exchange::settle(part, funds);
  free_[setup.base] = funds.base;
  free_[setup.quote] = funds.quote;
  // Must come after the two balances are written back: when BNB is itself the base or quote asset,
  // those writes would otherwise undo the deduction.
  if (in_bnb) free_["BNB"] -= *in_bnb;
  order.executed_qty += qty;
  order.quote_qty += quote;
  order.fills.push_back({next_trade_id_++, price, qty, quote, now_ms, in_bnb ? *in_bnb : part.fee,
                         in_bnb ? "BNB" : (order.buy ? setup.base : setup.quote)});
  order.status = order.executed_qty == order.orig_qty ? "FILLED" : "PARTIALLY_FILLED";
  return true;
}

// Prices the discounted fee in BNB at the best bid of the BNB pair with the same quote asset. A
// trade worth 100 at a rate of 0.001 costs 0.1, less a quarter 0.075; with BNB bid at 600 that is
// 0.000125 BNB. If BNB is one of the traded assets, no conversion is needed.
std::optional<int64_t> Market::bnb_fee(const SymbolSetup& setup, int64_t qty, int64_t quote) {
  if (!scenario_.fees_in_bnb) return std::nullopt;
  // A quarter off the fee, as the exchange grants for paying in BNB.
  const int64_t quote_fee = multiply_units(quote, scenario_.fee_rate) * 3 / 4;
  int64_t fee = 0;
  if (setup.base == "BNB") {
    fee = multiply_units(qty, scenario_.fee_rate) * 3 / 4;
  } else if (setup.quote == "BNB") {
    fee = quote_fee;
  } else {
    const auto bnb = symbols_.find("BNB" + setup.quote);
    if (bnb == symbols_.end() || bnb->second.book.bids.empty()) return std::nullopt;
    fee = divide_units(quote_fee, bnb->second.book.bids.front().price);
  }
  // A fee that rounds to 0 or exceeds the BNB held gives nothing, and fill() then charges the full
  // rate in the asset received.
  if (fee <= 0 || free_["BNB"] < fee) return std::nullopt;
  return fee;
}

// A positive `order_id` decides alone and the client id is ignored. The pointer goes into orders_,
// so it must not be kept across a push_back or past the lock.
Order* Market::lookup(const std::string& symbol, int64_t order_id,
                      const std::string& client_order_id) {
  for (Order& order : orders_) {
    if (order.symbol != symbol) continue;
    if (order_id > 0 ? order.order_id == order_id : order.client_order_id == client_order_id)
      return &order;
  }
  return nullptr;
}

// Stops what is left of the order; its executed quantity and fills stay, and no funds need
// releasing.
Outcome<Order> Market::cancel_order(const std::string& symbol, int64_t order_id,
                                    const std::string& client_order_id, int64_t now_ms) {
  quolva::MutexLock lock(mutex_);
  if (!listed(symbol)) return error(-1121, "Invalid symbol.");
  Order* order = lookup(symbol, order_id, client_order_id);
  if (!order || !order->open()) return error(-2011, "Unknown order sent.");
  order->status = "CANCELED";
  order->update_ms = now_ms;
  return *order;
}

Outcome<Order> Market::find_order(const std::string& symbol, int64_t order_id,
                                  const std::string& client_order_id) {
  quolva::MutexLock lock(mutex_);
  if (!listed(symbol)) return error(-1121, "Invalid symbol.");
  Order* order = lookup(symbol, order_id, client_order_id);
  if (!order) return error(-2013, "Order does not exist.");
  return *order;
}

std::vector<Order> Market::open_orders(const std::string& symbol) {
  quolva::MutexLock lock(mutex_);
  std::vector<Order> open;
  for (const Order& order : orders_)
    if (order.open() && (symbol.empty() || order.symbol == symbol)) open.push_back(order);
  return open;
}

std::vector<AccountTrade> Market::trades(const std::string& symbol, int64_t order_id,
                                         size_t limit) {
  quolva::MutexLock lock(mutex_);
  std::vector<AccountTrade> list;
  for (const Order& order : orders_) {
    if (order.symbol != symbol || (order_id > 0 && order.order_id != order_id)) continue;
    for (const Trade& trade : order.fills)
      list.push_back({order.symbol, order.order_id, order.buy, trade});
  }
  // Orders may fill out of their placing order; trades are listed by id.
  std::sort(list.begin(), list.end(), [](const AccountTrade& a, const AccountTrade& b) {
    return a.trade.trade_id < b.trade.trade_id;
  });
  // Drops from the front, so the newest `limit` trades remain, still in ascending order: with ids
  // 1, 2, 3 and a limit of 2, the result is 2, 3.
  if (list.size() > limit) list.erase(list.begin(), list.end() - static_cast<ptrdiff_t>(limit));
  return list;
}

// Older orders go first and so get first claim on a balance that does not cover them all. A fill
// that fails expires its order, so it is not tried again on the next call.
void Market::fill_due_orders(int64_t now_ms) {
  quolva::MutexLock lock(mutex_);
  for (Order& order : orders_)
    if (order.open() && order.due_ms > 0 && order.due_ms <= now_ms)
      fill(order, order.orig_qty - order.executed_qty, now_ms);
}

void Market::queue_fates(int count, OrderFate fate) {
  quolva::MutexLock lock(mutex_);
  if (count == 0) fates_.clear();
  for (int i = 0; i < count; ++i) fates_.push_back(fate);
}

// The fraction counts against the original quantity, not the rest. With 100000 units ordered and
// 60000 filled, a fraction of 50000000 asks for 50000 and gets the 40000 left. A fraction of 0
// with `expire` just expires the order.
Outcome<Order> Market::advance_order(int64_t order_id, int64_t fill_fraction, bool expire,
                                     const std::string& expiry_reason, int64_t now_ms) {
  quolva::MutexLock lock(mutex_);
  for (Order& order : orders_) {
    if (order.order_id != order_id) continue;
    if (!order.open()) break;
    const SymbolSetup& setup = *symbols_.at(order.symbol).setup;
    int64_t left = order.orig_qty - order.executed_qty;
    int64_t part = std::min(left, round_down(multiply_units(order.orig_qty, fill_fraction),
                                             setup.step_size));
    if (part > 0) fill(order, part, now_ms);
    // If the fill completed the order or expired it itself, status and reason stay as fill() left
    // them.
    if (expire && order.open()) {
      order.status = "EXPIRED";
      order.expiry_reason = expiry_reason;
      order.update_ms = now_ms;
    }
    return order;
  }
  return error(-2011, "Unknown order sent.");
}

std::optional<DepthUpdate> Market::book(const std::string& symbol) {
  quolva::MutexLock lock(mutex_);
  const SymbolState* state = listed(symbol);
  if (!state) return std::nullopt;
  return DepthUpdate{symbol, state->last_update_id, state->book};
}

// Builds a fresh ladder around `mid`, which must be above 0 because sizes are divided by it. For
// mid 100 and tick 0.01 the half spread of 0.005 is raised to one tick, giving a best bid of
// 99.99, a best ask of 100.01 and levels 0.01 apart.
Book Market::book_around(const SymbolSetup& setup, double mid) {
  const int64_t tick = setup.tick_size;
  const auto mid_units = static_cast<int64_t>(mid * kUnitsPerOne);
  const int64_t half_spread = std::max(tick, static_cast<int64_t>(mid_units * 0.00005));
  const int64_t gap = std::max(tick, round_down(static_cast<int64_t>(mid_units * 0.0001), tick));
  const int64_t best_bid = round_down(mid_units - half_spread, tick);
  // Adding tick - 1 before truncating rounds the ask up, while the bid is rounded down, so
  // rounding cannot narrow the spread.
  const int64_t best_ask = round_down(mid_units + half_spread + tick - 1, tick);
  // Level sizes worth roughly 200 to 5000 in the quote currency.
  std::uniform_real_distribution<double> quote_worth(200.0, 5000.0);
  auto size = [&]() REQUIRES(mutex_) {
    // Divides a random worth by the price to get a base quantity: 1000 at a price of 100 gives 10.
    auto units = static_cast<int64_t>(quote_worth(rng_) / mid * kUnitsPerOne);
    return std::max(setup.min_qty, round_down(units, setup.step_size));
  };
  Book book;
  for (int i = 0; i < kBookLevels; ++i) {
    // For a very low price the lower bids would reach 0 or less; they are left out, so bids can be
    // shorter than asks.
    if (best_bid - i * gap > 0) book.bids.push_back({best_bid - i * gap, size()});
    book.asks.push_back({best_ask + i * gap, size()});
  }
  return book;
}

// Adds random noise, the pull toward the anchor and a rare swing into one relative change. A price
// 1% above its anchor is pulled down by 0.05 * 0.01, or 0.05%, in a tick; a swing comes about once
// in 50 ticks, up or down with equal chance.
void Market::walk_step(SymbolState& state) {
  std::normal_distribution<double> noise(0.0, scenario_.walk_step_pct / 100.0);
  std::uniform_real_distribution<double> chance(0.0, 1.0);
  double change = noise(rng_) - kMeanReversion * (state.mid / state.anchor - 1.0);
  if (chance(rng_) < kSwingChance) change += chance(rng_) < 0.5 ? -kSwingFraction : kSwingFraction;
  state.mid *= 1.0 + change;
  state.book = book_around(*state.setup, state.mid);
}

// Uses up at most one replay event per call, then steps the walking symbols, so a symbol that is
// both replayed and walking yields two updates. Update ids come from one counter shared by all
// symbols: they rise for each symbol but may skip numbers.
std::vector<DepthUpdate> Market::tick() {
  quolva::MutexLock lock(mutex_);
  std::vector<DepthUpdate> updates;
  const auto& replay = scenario_.depth_replay;
  if (replay_position_ < replay.size()) {
    const ReplayEvent& event = replay[replay_position_++];
    // An event for a delisted symbol is used up without an update, so the rest of the replay keeps
    // its timing.
    if (SymbolState* state = listed(event.symbol)) {
      Book book;
      for (auto [price, qty] : event.bids) book.bids.push_back({price, qty});
      for (auto [price, qty] : event.asks) book.asks.push_back({price, qty});
      state->book = book;
      state->last_update_id = next_update_id_++;
      updates.push_back({event.symbol, state->last_update_id, std::move(book)});
    }
  }
  for (auto& [symbol, state] : symbols_) {
    if (!state.walking) continue;
    walk_step(state);
    state.last_update_id = next_update_id_++;
    updates.push_back({symbol, state.last_update_id, state.book});
  }
  return updates;
}

// Expects the levels best first, since fills and the new mid read the front of each side. A bid of
// 99 and an ask of 101 move both mid and anchor to 100; a book with an empty side leaves them
// alone, and orders against that side expire.
std::optional<DepthUpdate> Market::set_book(const std::string& symbol, Book book) {
  quolva::MutexLock lock(mutex_);
  SymbolState* state = listed(symbol);
  if (!state) return std::nullopt;
  state->walking = false;
  state->book = book;
  if (!book.bids.empty() && !book.asks.empty())  // a restarted walk goes on from here
    state->mid = state->anchor =
        static_cast<double>(book.bids[0].price + book.asks[0].price) / 2 / kUnitsPerOne;
  state->last_update_id = next_update_id_++;
  return DepthUpdate{symbol, state->last_update_id, std::move(book)};
}

bool Market::set_walk(const std::string& symbol, bool on) {
  quolva::MutexLock lock(mutex_);
  SymbolState* state = listed(symbol);
  if (!state) return false;
  state->walking = on;
  return true;
}

void Market::log_order_request(boost::json::value entry) {
  quolva::MutexLock lock(mutex_);
  order_log_.push_back(std::move(entry));
}

boost::json::array Market::order_log() {
  quolva::MutexLock lock(mutex_);
  return order_log_;
}

}  // namespace sandbox
