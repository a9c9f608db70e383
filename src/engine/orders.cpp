#include <string>

#include "base/number_text.h"
#include "engine/trader.h"

namespace quolva {

namespace {

constexpr const char* kRed = "\033[41m";
constexpr const char* kNormal = "\033[0m";
constexpr int kFilterFailure = -1013;  // the exchange's code for an order a symbol filter refused

}  // namespace

void Trader::place_buy(int i, float price, float profit) { place(i, price, profit, exchange::Side::kBuy); }

void Trader::place_sell(int i, float price, float profit) { place(i, price, profit, exchange::Side::kSell); }

void Trader::place(int i, float price, float profit, exchange::Side side) {
  const bool buy = side == exchange::Side::kBuy;
  PairState* p = &state_.pairs[static_cast<size_t>(i)];
  const std::string symbol = p->symbol();

  if (!p->order_size_ok) {
    log_.diag(kRed,
              symbol + (buy ? " BUY ORDER:Amount not enough, cancelled!" : " SELL ORDER:Amount not enough, cancelled!"),
              kNormal);
    return;
  }
  if (p->orders_paused) {
    log_.diag(kRed, "ORDER DISABLED!", kNormal);
    return;
  }
  double quantity_units;
  if (buy) {
    if (price == 0) {
      log_.diag("Value is ZERO (BUY ORDER)!!!");
      return;
    }
    p->last_buy_price = price;
    quantity_units = p->buy_amount / price;  // the quote amount to spend, in base units
  } else {
    p->last_sell_price = price;
    quantity_units = p->sell_quantity;
  }
  const std::string quantity = cut_to_decimals(quantity_units, p->qty_decimals);
  const std::string amount = cut_to_decimals(quantity_units * price, 2);
  const float profit_pct = profit * 100.0f;
  const std::string message =
      buy ? format("%s Making BUY order, Buy Price: %f, (+%s %s) (-%s %s) Profit :~%% %f", symbol.c_str(), price,
                   quantity.c_str(), p->base_asset.c_str(), amount.c_str(), p->quote_asset.c_str(), profit_pct)
          : format("%s Making SELL order, Sell Price: %f, (-%s %s) (+%s %s) Profit :~%% %f", symbol.c_str(), price,
                   quantity.c_str(), p->base_asset.c_str(), amount.c_str(), p->quote_asset.c_str(), profit_pct);
  log_.diag(message);
  state_.set_pair_line(i, LineLevel::kInfo, message);
  log_.order(message);

  auto reply = state_.mutex.run_unlocked([&] { return client_.new_market_order(symbol, side, quantity); });
  const bool still_here = state_.pair_still_at(i, symbol);

  if (!reply.ok()) {
    const std::string& err = reply.error().text;
    const std::string line = (buy ? "Buy Order Error : " : "Sell Order Error : ") + err;
    log_.diag(line);
    log_.error(line);
    log_.order(line);
    if (still_here) state_.set_pair_line(i, LineLevel::kError, (buy ? "Buy Order error:\n" : "Sell Order error:\n") + err);
    if (reply.error().code != kFilterFailure) return;
    // A filter refused the order: the symbol's rules may have changed, so take them
    // afresh for every pair. The order itself is not retried.
    auto info = state_.mutex.run_unlocked([&] { return client_.exchange_info(); });
    if (info.ok()) {
      state_.exchange_info = std::make_shared<const exchange::ExchangeInfo>(std::move(info).value());
      apply_market_rules();
    }
    return;
  }

  const int64_t order_id = reply.value().order_id;
  log_.diag("Order executed:", reply.value().raw);
  log_.order(join("OrderID :", order_id, "executed"));
  if (!still_here) {
    // The pair list was replaced while the order was on its way: the order stands on
    // the exchange but no pair waits for it here.
    log_.error(join("OrderID :", order_id, symbol, "placed while its pair was removed; not followed"));
    return;
  }
  if (PairConfig* row = state_.own_row(i, symbol)) {
    (buy ? row->last_buy_price : row->last_sell_price) = price;
  }
  p = &state_.pairs[static_cast<size_t>(i)];
  p->awaiting_fill = true;
  p->awaited_order_id = order_id;
}

bool Trader::check_order_size(int i, float ask, float bid) {
  const PairState& p = state_.pairs[static_cast<size_t>(i)];
  const std::string symbol = p.symbol();
  if (p.side == Side::kSell) {
    const float quantity = parse_float32(cut_to_decimals(p.sell_quantity, p.qty_decimals)).value_or(0.0f);
    const float value = bid * quantity;
    if (p.min_notional > value) {
      log_.diag(kRed, symbol + " Sell Value: ", value, " < ", p.min_notional, kNormal);
      return false;
    }
    return true;
  }
  if (p.side == Side::kBuy) {
    if (ask == 0) {
      log_.diag("value_buy is ZERO (BAL)!!!");
      return false;
    }
    const float quantity = parse_float32(cut_to_decimals(p.buy_amount / ask, p.qty_decimals)).value_or(0.0f);
    const float value = ask * quantity;
    if (p.min_notional > value) {
      log_.diag(kRed, symbol + " Buy Value: ", value, " < ", p.min_notional, kNormal);
      return false;
    }
    return true;
  }
  return true;
}

}  // namespace quolva
