// A symbol's trading status as exchange information shows it ("status"), and what a
// new market order meets in each. Only TRADING takes orders; cancels and queries
// work in every status. The refusals are the exchange's -2010 texts: "Market is
// closed." where the symbol is not trading at all, and the trading-phase text where
// the market runs a phase (pre-open, auction, post-close) that takes no market order.
#pragma once

#include <string_view>

namespace sandbox {

struct SymbolStatus {
  std::string_view name;     // as exchange information writes it
  std::string_view refusal;  // the -2010 message for a new order; empty: orders fill
};

inline constexpr std::string_view kPhaseRefusal = "This order type is not possible in this trading phase.";
inline constexpr std::string_view kClosedRefusal = "Market is closed.";

inline constexpr SymbolStatus kSymbolStatuses[] = {
    {"TRADING", ""},
    {"PRE_TRADING", kPhaseRefusal},
    {"AUCTION_MATCH", kPhaseRefusal},
    {"POST_TRADING", kPhaseRefusal},
    {"END_OF_DAY", kClosedRefusal},
    {"HALT", kClosedRefusal},
    {"BREAK", kClosedRefusal},
    {"CANCEL_ONLY", kClosedRefusal},
};

// The status named `name`, or nullptr for a name the exchange does not use.
inline const SymbolStatus* find_symbol_status(std::string_view name) {
  for (const SymbolStatus& status : kSymbolStatuses)
    if (status.name == name) return &status;
  return nullptr;
}

inline const SymbolStatus& trading_status() { return kSymbolStatuses[0]; }

}  // namespace sandbox
