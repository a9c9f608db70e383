// The fills: a filled order flips its pair, and gets its row in the ledger. A fill's
// journal record is done once the pair list holds the flip and the ledger its row.
#include <algorithm>
#include <optional>
#include <string>
#include <utility>

#include "base/clock.h"
#include "base/decimal.h"
#include "base/number_text.h"
#include "engine/trader.h"

namespace quolva {

void Trader::record_fill(int i, const std::string& symbol) {
  const FillToRecord fill = fill_of_pair(i, symbol);
  PairState& p = state_.pairs_[static_cast<size_t>(i)];
  const std::string client_id = p.order.client_id();
  p.order.take(OrderLifecycle::Step::kEnded);
  p.extreme_price = 0;
  p.secured_profit_pct = 0;
  p.best_profit = 0;
  PairConfig* row = state_.own_row(i, symbol);
  // The side follows the order: a buy leaves the pair holding the base asset, on the
  // sell side, with the order's price as its last buy; a sell the other way round. A
  // manual order against the pair's side so leaves it on its side, at a new price.
  const bool bought = fill.side == Side::kBuy;
  p.side = opposite(fill.side);
  p.last_price(fill.side) = fill.price;
  if (row != nullptr) {
    row->side = side_text(p.side);
    row->last_price(fill.side) = fill.price;
  }
  state_.revisions_.traded(symbol, std::string(bought ? "bought at " : "sold at ") + float_text(fill.price));
  const std::string filled = format("OrderID : %lld FILLED", static_cast<long long>(fill.order_id)) +
                             (fill.manual ? kManualMark : "");
  state_.set_pair_line(i, LineLevel::kOrderProgress, filled);
  log_.order(filled);
  // A row that now holds another pair (the list was replaced meanwhile) is left to
  // the list's new owner; the file is written for our own row only. A journal record
  // is done only once its fill is on disk, in the pair list and in the ledger: until
  // then a restart asks the exchange again and completes what is missing. A save
  // carries every earlier fill with it, so the records of fills whose own save failed
  // are done with it too (left pending, a later flip of the same pair would make them
  // look unapplied).
  if (!client_id.empty()) fills_not_on_disk_.push_back(client_id);
  const bool saved = row != nullptr && state_.save_pair_list();
  // The row is written after the flip is saved: off the way from the decision to the
  // order, and a failure to write it leaves the trading untouched.
  if (!client_id.empty()) (void)write_row(fill);
  if (saved) {
    for (const std::string& id : std::exchange(fills_not_on_disk_, {})) finish_fill(id);
  }
  ++state_.change_count_;
  (void)refresh_balances();  // a failure keeps the old balances; the next refresh retries
  arm_resting_pairs();
}

Trader::FillToRecord Trader::fill_of_pair(int i, const std::string& symbol) {
  const PairState& p = state_.pairs_[static_cast<size_t>(i)];
  FillToRecord fill;
  if (const auto it = awaited_orders_.find(p.order.client_id()); it != awaited_orders_.end()) {
    fill = it->second;
    awaited_orders_.erase(it);
  } else {
    // Awaited from before this process knew its order: it is the order of the pair's
    // side, at the price its row holds.
    const PairConfig* row = state_.own_row(i, symbol);
    fill.side = p.side == Side::kSell ? Side::kSell : Side::kBuy;
    if (row != nullptr) fill.price = row->last_price(fill.side);
  }
  fill.client_order_id = p.order.client_id();
  fill.symbol = symbol;
  fill.order_id = p.order.order_id();
  fill.fallback_reference = p.last_price(opposite(fill.side));
  return fill;
}

Trader::FillAssets Trader::assets_of(const std::string& symbol) const {
  FillAssets assets;
  if (state_.exchange_info_) {
    for (const exchange::SymbolInfo& info : state_.exchange_info_->symbols) {
      if (info.symbol != symbol) continue;
      assets.base = info.base_asset;
      assets.quote = info.quote_asset;
      assets.places = info.places;
    }
  }
  if (const int i = state_.find_pair(symbol); assets.base.empty() && i >= 0) {
    assets.base = state_.pairs_[static_cast<size_t>(i)].base_asset;
    assets.quote = state_.pairs_[static_cast<size_t>(i)].quote_asset;
  }
  if (assets.base.empty()) {
    // A symbol neither listed nor in the exchange information (delisted since): split
    // at the quote assets the exchange uses most.
    for (const char* known : {"FDUSD", "USDT", "USDC", "BUSD", "TUSD", "BTC", "ETH", "BNB", "EUR", "TRY", "DAI"}) {
      const std::string q = known;
      if (symbol.size() > q.size() && symbol.ends_with(q)) {
        assets.base = symbol.substr(0, symbol.size() - q.size());
        assets.quote = q;
        break;
      }
    }
  }
  return assets;
}

// BNB's price in the quote asset now, while the daemon streams that pair: the middle
// of the bid and the ask the dashboard shows. Zero when it is not known.
Decimal Trader::bnb_price_in(const std::string& quote) const {
  const int bnb = state_.find_pair("BNB" + quote);
  if (bnb < 0) return Decimal();
  const PairState& b = state_.pairs_[static_cast<size_t>(bnb)];
  const auto bid = Decimal::of_float(b.best_bid), ask = Decimal::of_float(b.best_ask);
  if (b.best_bid <= 0 || b.best_ask <= 0 || !bid || !ask) return Decimal();
  const auto sum = add(*bid, *ask);
  return sum ? divide(*sum, Decimal::whole(2), Decimal::kMaxPlaces).value_or(Decimal()) : Decimal();
}

Trader::FillTrades Trader::trades_of(const FillToRecord& fill) {
  FillTrades out{fill.reply.fills, fill.reply.transact_time_ms};
  if (fill.reply.status == "FILLED" && !out.trades.empty()) return out;
  // The order filled later than its reply, or the reply was lost: its trades, with
  // their fees, come from the trade list.
  auto listed = state_.mutex().run_unlocked([&] { return client_.my_trades(fill.symbol, fill.order_id); });
  if (listed.ok() && !listed.value().empty()) {
    out.trades = std::move(listed).value();
    out.time_ms = out.trades.back().time_ms;
  } else {
    const std::string why = listed.ok() ? "the exchange lists no trade of it" : listed.error().text;
    log_.diag("Ledger: trades of order", fill.order_id, why);
    out.trades.clear();
  }
  return out;
}

Result<LedgerRow> Trader::append_row(const FillToRecord& fill, const FillTrades& traded, const FillAssets& assets,
                                     const Decimal& bnb_price) {
  auto made = row_of_trades(traded.trades, fill.side, assets.base, assets.quote, assets.places,
                            traded.time_ms > 0 ? traded.time_ms : wall_clock_ms(), bnb_price);
  if (!made.ok()) return made.error();
  LedgerRow row = std::move(made).value();
  row.order_id = fill.order_id;
  row.client_order_id = fill.client_order_id;
  row.paper = ledger_.paper();
  row.manual = fill.manual;
    // The pair's stored price stands in when the ledger has no opposite row yet.
  const Decimal fallback = Decimal::of_float(fill.fallback_reference).value_or(Decimal());
  const Status written = state_.mutex().run_unlocked([&]() -> Status {
    const Decimal reference = ledger_.last_price(row.pair, opposite(fill.side));
    if (Status profit = set_profit(row, reference.sign() > 0 ? reference : fallback, assets.places); !profit.ok())
      log_.error("Ledger: order " + fill.client_order_id + ": " + profit.error().text +
                 "; its profit is recorded as 0");
    return ledger_.append(row);
  });
  if (!written.ok()) return written.error();
  return row;
}

bool Trader::write_row(const FillToRecord& fill) {
  if (ledger_.contains(fill.client_order_id)) return true;
  const FillAssets assets = assets_of(fill.symbol);
  const Decimal bnb_price = bnb_price_in(assets.quote);
  const FillTrades traded = trades_of(fill);
  Status written = Error{"no trades of order " + std::to_string(fill.order_id) + " yet"};
  if (!traded.trades.empty() && !assets.base.empty()) {
    auto row = append_row(fill, traded, assets, bnb_price);
    if (row.ok()) {
      if (state_.events() != nullptr) state_.events()->filled(row.value());
      written = ok_status();
    } else {
      written = row.error();
    }
  }
  if (written.ok()) {
    if (ledger_failure_reported_ && rows_not_written_.empty()) {
      ledger_failure_reported_ = false;
      log_.info("Ledger: rows are written again");
    }
    return true;
  }
  const bool known = std::any_of(rows_not_written_.begin(), rows_not_written_.end(),
                                 [&](const FillToRecord& f) { return f.client_order_id == fill.client_order_id; });
  if (!known) rows_not_written_.push_back(fill);
  if (!ledger_failure_reported_) {
    ledger_failure_reported_ = true;
    const std::string line = "Ledger: cannot write the row of order " + fill.client_order_id + ": " +
                             written.error().text + "; trading goes on and the order journal keeps the fill";
    log_.error(line);
    state_.set_global_line(LineLevel::kError, line);
  }
  return false;
}

void Trader::write_pending_rows() {
  for (const FillToRecord& fill : std::exchange(rows_not_written_, {})) {
    if (write_row(fill)) finish_fill(fill.client_order_id);
  }
}

void Trader::finish_fill(const std::string& client_order_id) {
  const auto pending = [&](const std::string& id) { return id == client_order_id; };
  if (std::any_of(fills_not_on_disk_.begin(), fills_not_on_disk_.end(), pending)) return;
  if (std::any_of(rows_not_written_.begin(), rows_not_written_.end(),
                  [&](const FillToRecord& f) { return f.client_order_id == client_order_id; }))
    return;
  mark_done(client_order_id);
}

Trader::FillToRecord Trader::settled_fill(const JournalRecord& r, int64_t order_id, float reference) {
  FillToRecord fill;
  fill.client_order_id = r.client_order_id;
  fill.symbol = r.symbol;
  fill.order_id = order_id;
  fill.side = r.side;
  fill.price = r.price;
  fill.manual = r.manual;
  fill.fallback_reference = reference;
  return fill;
}

}  // namespace quolva
