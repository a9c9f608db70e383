// PairState: one pair's live trading state, rebuilt from its pair-list row at every
// supervisor pass and changed by the trading step and the web commands. Where a
// member is shown on the dashboard, its comment names the JSON key.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/market_data.h"
#include "engine/order_lifecycle.h"
#include "engine/pair_list.h"
#include "base/side.h"
#include "exchange/client.h"

namespace quolva {

// Refusals of a pair's orders with one exchange code in a row, and the wait they put
// before its next automatic order (engine/order_refusals.cpp).
struct RefusalRun {
  int code = 0;                 // the exchange's code of the refusals in the run
  int32_t count = 0;            // refusals in a row with that code
  int64_t pause_ms = 0;         // the latest wait: 1 minute, doubling up to 1 hour; 0 none yet
  int64_t paused_until_ms = 0;  // steady clock; 0: no wait runs
  bool operator==(const RefusalRun&) const = default;
};

struct PairState {
  std::string base_asset;              // upper case, e.g. BTC ("c1name")
  std::string quote_asset;             // upper case, e.g. USDT ("c2name")
  float last_buy_price = 0;            // sell-side profit is measured against it ("value_last_buy")
  float last_sell_price = 0;           // buy-side profit is measured against it ("value_last_sell")
  float min_profit_pct = 0;            // least profit for an automatic order, percent
  float secured_profit_pct = 0;        // best profit less the noise, once it reaches the least profit ("maxprofit")
  float noise_pct = 0;                 // how far the profit may fall back before an order, percentage points
  int32_t sell_share_pct = 0;          // percent of the free base balance a sell sells
  int32_t buy_share_pct = 0;           // percent of the free quote balance a buy spends
  double sell_quantity = 0;            // base quantity the next sell sells
  double buy_amount = 0;               // quote amount the next buy spends
  bool buy_now = false;                // one-shot manual buy at the next event
  bool sell_now = false;               // one-shot manual sell at the next event
  bool orders_paused = false;          // orders refused; prices still tracked ("order_paused")
  Side side = Side::kNeither;          // ("progress")
  int32_t qty_decimals = 0;            // decimal places allowed in an order quantity
  float min_notional = 0;              // least order value in the quote asset
  MarketData market_data = MarketData::kFollowed;  // followed, or why the pair is left out of market data
  std::string exchange_status;         // the symbol's "status" in the exchange information; empty until read
  exchange::AmountPlaces places;       // decimal places of the symbol's amounts, from the exchange information
  int64_t activity_count = 0;          // events that reached the decision or the order wait ("alive")
  int32_t beyond_extreme_run = 0;      // events in a row beyond the extreme; it moves at the third
  int32_t past_band_count = 0;         // events at or past the noise band; an order is considered at the third
  float extreme_price = 0;             // highest bid (sell side) or lowest ask (buy side); 0 unset ("limit_top")
  std::string base_free;               // free base balance as the exchange wrote it ("balance_1")
  std::string quote_free;              // free quote balance as the exchange wrote it ("balance_2")
  bool order_size_ok = true;           // the last order-size check passed ("obok")
  OrderLifecycle order;                // the order awaited, from its request to its outcome
  RefusalRun refusals;                 // the latest refusals in a row and the wait they set
  float best_bid = 0;                  // what a sell would get now ("value_now_sell")
  float best_ask = 0;                  // what a buy would pay now ("value_now_buy")
  float profit = 0;                    // current profit as a fraction ("profit_now", "pr")
  float best_profit = 0;               // best profit fraction at a move of the extreme ("profit_now_per")
  std::string info_line;               // last info line for the dashboard ("log_info")
  std::string order_line;              // last order-progress line ("log_opt")
  std::string error_line;              // last error line ("log_err")
  std::string error_text;              // the error line's text without its mark and time
  std::string version;                 // the program's version ("version")

  std::string symbol() const { return base_asset + quote_asset; }
  // The price of the last order of `side`: last_buy_price for a buy, else
  // last_sell_price. A fill of one side measures its profit against the other's.
  float& last_price(Side side) { return side == Side::kBuy ? last_buy_price : last_sell_price; }
  float last_price(Side side) const { return side == Side::kBuy ? last_buy_price : last_sell_price; }
  // Left out of market data: no events, balances or orders (market_data says why).
  bool left_out() const { return market_data != MarketData::kFollowed; }
  // The exchange takes no new order of the symbol now: its status is not TRADING
  // (BREAK, HALT, CANCEL_ONLY, ...). Prices are still followed.
  bool halted() const { return !exchange_status.empty() && exchange_status != "TRADING"; }

  // What each free balance is worth in the other asset at the price now shown, as
  // exact decimals with that asset's places: the base at the bid ("balance_tot1",
  // "~1510.00000000 USDT") and the quote at the ask ("balance_tot2", "~0.03672153
  // BTC"). "—" while the balance or the price is not known.
  std::string base_worth_text() const;
  std::string quote_worth_text() const;
  // The pair as people write it and the ledger keeps it: "BTC/USDT".
  std::string pair_name() const { return base_asset + "/" + quote_asset; }

  // Takes a row's trading settings: the prices, the least profit, the noise band, the
  // shares and the side (a "progress" that names no side puts the pair on neither).
  // The currencies and the pause are not among them.
  void take_settings(const PairConfig& row);

  // The next orders' sizes from the free balances last fetched and the shares. The
  // share is taken as a fraction first: 100 % must be the whole balance, and
  // free x 100 / 100 can land just below it, which the cut to the symbol's places
  // would turn into one unit left unsold.
  void update_order_sizes();

  // The noise band's edge: the best profit less the noise, percent. An order is
  // considered once the profit falls back to it or below.
  float noise_band_pct() const { return best_profit * 100 - noise_pct; }

  // The profit fraction at `price` on the pair's side: the sell side measures the bid
  // against last_buy_price, the buy side the ask against last_sell_price. The trading
  // step's own reckoning, in float. 0 on neither side.
  float profit_at(float price) const;

  // The band edge as a price: the bid at or below which (sell side), or the ask at or
  // above which (buy side), an event is at or past the noise band, i.e. its profit
  // in percent is at most noise_band_pct(). Exact to the float: one step further in
  // is inside the band. 0 on neither side, without a reference price, or when no
  // positive price reaches it.
  float band_edge_price() const;
  // The least-profit price: the lowest bid (sell side), or the highest ask (buy side),
  // whose profit reaches min_profit_pct, exact to the float. 0 as for the band edge.
  float least_profit_price() const;
};

// A supervisor pass's new state list: row i of `rows` becomes record i with the
// row's currencies (upper-cased), pause and settings, carrying over the trading state of the
// first record of `old` with the same currencies; `version` goes into every record.
std::vector<PairState> rebuild_pair_states(const std::vector<PairConfig>& rows, const std::vector<PairState>& old,
                                           const std::string& version);

}  // namespace quolva
