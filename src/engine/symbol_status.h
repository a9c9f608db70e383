// What a symbol's status in the exchange information means for its pair. Only a
// TRADING symbol takes new orders; in every other status (BREAK, HALT, AUCTION_MATCH,
// PRE_TRADING, POST_TRADING, END_OF_DAY, CANCEL_ONLY) the pair follows the book as
// ever and its orders, automatic and manual, wait until the exchange trades the
// symbol again (Trader::take_exchange_info and the gate before every order).
#pragma once

#include <string>

#include "base/result.h"

namespace quolva {

// The pair's error line, the status log and a manual order's refusal while the
// symbol does not trade: "BTCUSDT: the exchange has halted trading (BREAK); waiting
// for it to resume".
std::string halted_text(const std::string& symbol, const std::string& status);

// The pair's info line once the symbol trades again: "BTCUSDT: the exchange trades
// it again; orders resume".
std::string resumed_text(const std::string& symbol);

// True for a refusal that says something of the symbol itself (a filter, an unknown
// or delisted symbol, a market closed or in another trading phase): the exchange
// information may have changed, and is read again.
bool names_symbol_or_filter(const Error& error);

}  // namespace quolva
