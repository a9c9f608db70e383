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

void update_exchangeinfo() {
  if (!resne) return;
  for (auto& v : vars_ex) {
    const std::string symbol = v.symbol();
    for (const auto& info : resne->symbols) {
      if (info.symbol != symbol) continue;
      if (const auto* lot = first_filter(info, "LOT_SIZE")) {
        // The places of the minimum quantity, not of the step size: that is how the
        // exchange states the precision it accepts for market orders.
        v.Virgul = funcs::GetPoint(lot->get("minQty"));
      }
      const auto* notional = first_filter(info, "NOTIONAL");
      if (notional == nullptr) notional = first_filter(info, "MIN_NOTIONAL");
      if (notional != nullptr) {
        v.MinNotional = parse_float32(notional->get("minNotional")).value_or(0.0f);
      }
    }
  }
}

int getbalances(std::unique_lock<std::mutex>& lock) {
  lock.unlock();
  auto account = client->account();
  lock.lock();

  if (!account.ok()) {
    if (errCountBalance >= 2) {
      logD("Get balances error !", -1, 2);
    } else {
      ++errCountBalance;
    }
    return 1;
  }
  errCountBalance = 0;

  const auto& balances = account.value().balances;
  for (auto& v : vars_ex) {
    if (v.Err) continue;
    int matches = 0;
    for (const auto& b : balances) {
      // Separate tests: a BNB pair counts the BNB balance twice.
      if (b.asset == v.CURR0) {
        v.Balance1 = b.free;
        ++matches;
      }
      if (b.asset == v.CURR1) {
        v.Balance2 = b.free;
        ++matches;
      }
      if (b.asset == "BNB") {
        balance_bnb = b.free;
        ++matches;
      }
      if (matches == 3) break;
    }
    if (matches < 3) return 2;
    // The share is taken as a fraction first: 100 % must be the whole balance, and
    // free x 100 / 100 can land just below it, which the cut to the symbol's places
    // would turn into one unit left unsold.
    v.Amount_sell_str = parse_float64_or_zero(v.Balance1) * (v.Amount_sell / 100.0);
    v.Amount_buy_str = parse_float64_or_zero(v.Balance2) * (v.Amount_buy / 100.0);
  }
  return 0;
}

}  // namespace quolva
