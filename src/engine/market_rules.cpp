#include "engine/market_rules.h"

#include "app/state.h"
#include "engine/numbers.h"
#include "funcs/funcs.h"

namespace quolva {

namespace {

const exchange::SymbolFilter* first_filter(const exchange::SymbolInfo& info, std::string_view type) {
  for (const auto& f : info.filters) {
    if (f.filter_type == type) return &f;
  }
  return nullptr;
}

}  // namespace

void apply_market_rules() {
  if (!exchange_info_in_use) return;
  for (auto& v : pairs) {
    const std::string symbol = v.symbol();
    for (const auto& info : exchange_info_in_use->symbols) {
      if (info.symbol != symbol) continue;
      if (const auto* lot = first_filter(info, "LOT_SIZE")) {
        // The places of the minimum quantity, not of the step size: that is how the
        // exchange states the precision it accepts for market orders.
        v.qty_decimals = funcs::decimal_places(lot->get("minQty"));
      }
      const auto* notional = first_filter(info, "NOTIONAL");
      if (notional == nullptr) notional = first_filter(info, "MIN_NOTIONAL");
      if (notional != nullptr) {
        v.min_notional = parse_float32(notional->get("minNotional")).value_or(0.0f);
      }
    }
  }
}

int refresh_balances(std::unique_lock<std::mutex>& lock) {
  lock.unlock();
  auto account = client->account();
  lock.lock();

  if (!account.ok()) {
    if (failed_balance_requests >= 2) {
      set_dashboard_line("Get balances error !", -1, 2);
    } else {
      ++failed_balance_requests;
    }
    return 1;
  }
  failed_balance_requests = 0;

  const auto& balances = account.value().balances;
  for (auto& v : pairs) {
    if (v.excluded) continue;
    int matches = 0;
    for (const auto& b : balances) {
      // Separate tests: a BNB pair counts the BNB balance twice.
      if (b.asset == v.base_asset) {
        v.base_free = b.free;
        ++matches;
      }
      if (b.asset == v.quote_asset) {
        v.quote_free = b.free;
        ++matches;
      }
      if (b.asset == "BNB") {
        bnb_free = b.free;
        ++matches;
      }
      if (matches == 3) break;
    }
    if (matches < 3) return 2;
    // The share is taken as a fraction first: 100 % must be the whole balance, and
    // free x 100 / 100 can land just below it, which the cut to the symbol's places
    // would turn into one unit left unsold.
    v.sell_quantity = parse_float64_or_zero(v.base_free) * (v.sell_share_pct / 100.0);
    v.buy_amount = parse_float64_or_zero(v.quote_free) * (v.buy_share_pct / 100.0);
  }
  return 0;
}

}  // namespace quolva
