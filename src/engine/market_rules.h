// Market rules and balances: what every pair may order and with how much.
#pragma once

#include <mutex>

namespace quolva {

// apply_market_rules: takes Virgul (decimal places of LOT_SIZE minQty) and
// MinNotional (NOTIONAL minNotional, or the legacy MIN_NOTIONAL's when a symbol has
// no NOTIONAL filter) from exchange_info_in_use for every pair whose symbol it lists. A pair not
// listed, or a filter that is missing, keeps its value. The caller holds state_mutex.
void apply_market_rules();

// refresh_balances: refreshes Balance1/Balance2/bnb_free and the amounts of the next
// orders from the account. Returns 0 on success, 1 when the request failed (from the
// third failure in a row the dashboard's global error line says so), 2 when a pair's
// base, quote or the BNB balance is missing (later pairs are then not refreshed).
// `lock` holds state_mutex on entry and on return; it is released during the request.
int refresh_balances(std::unique_lock<std::mutex>& lock);

}  // namespace quolva
