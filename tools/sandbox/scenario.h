// The sandbox's world at start-up: credentials, symbols with their filters and
// starting prices, balances and market timing. Built in, or read from a JSON file.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "signing.h"

namespace sandbox {

// Prices, quantities and balances are in units of 1e-8 (see decimal.h).
struct SymbolSetup {
  std::string symbol;              // "BTCUSDT"
  std::string base;                // "BTC"
  std::string quote;               // "USDT"
  int64_t price = 0;               // centre of the random walk
  int64_t min_qty = 0;             // LOT_SIZE
  int64_t max_qty = 900000000000;  // LOT_SIZE, 9000
  int64_t step_size = 0;           // LOT_SIZE
  int64_t tick_size = 1000000;     // PRICE_FILTER, 0.01
  int64_t min_notional = 0;        // NOTIONAL (or MIN_NOTIONAL when legacy)
  bool legacy_min_notional = false;  // emit the older MIN_NOTIONAL filter instead
};

// One recorded depth event to replay on the stream in place of the random walk.
struct ReplayEvent {
  std::string symbol;
  std::vector<std::pair<int64_t, int64_t>> bids;  // (price, quantity), best first
  std::vector<std::pair<int64_t, int64_t>> asks;
};

struct Scenario {
  std::string api_key = "sandbox-key";
  std::string api_secret = "sandbox-secret";
  std::vector<ApiKey> more_keys;  // from --api-key, beside the key above
  int tick_ms = 1000;            // one depth message per symbol per tick
  double walk_step_pct = 0.08;   // standard deviation of one walk step, in percent
  int order_open_ms = 0;         // 0: market orders fill at once
  int64_t fee_rate = 100000;     // "fee_pct": fee per fill as a fraction in units (0.1 %, the exchange's)
  // "pay_fees_in_bnb": fees are paid in BNB at a 25 % discount while the account
  // holds enough BNB and the book of BNB against the pair's quote has a price.
  bool fees_in_bnb = false;
  int ping_ms = 20000;           // websocket ping interval
  std::vector<SymbolSetup> symbols;
  std::map<std::string, int64_t> balances;  // free amount per asset
  std::vector<ReplayEvent> depth_replay;  // from depth_file; empty: random walk
};

// BTCUSDT, ETHUSDT, BNBUSDT with key "sandbox-key" / secret "sandbox-secret".
Scenario default_scenario();

// Reads a scenario file; keys it leaves out keep the defaults above (a file that
// names "symbols" or "balances" replaces that whole list). Returns false with a
// reason in `error` for an unreadable file, bad JSON or a bad value.
bool load_scenario(const std::string& path, Scenario& scenario, std::string& error);

}  // namespace sandbox
