// Buy or sell: the side of an order, and the side a pair is on (the order it waits to
// place). One type for both, with its two texts: the lower-case word of the pair list
// and the pair pages ("progress"), and the exchange's upper-case word, which the order
// journal and the ledger write too.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace quolva {

// The numbers are what the dashboard shows as "progress" and the price history's
// orders carry (1 buy, 2 sell). An order is always kBuy or kSell.
enum class Side : int32_t {
  kNeither = 0,  // a pair whose row's "progress" names no side
  kBuy = 1,      // buys; a pair on it holds the quote asset and waits to buy
  kSell = 2,     // sells; a pair on it holds the base asset and waits to sell
};

// The other side: what a fill of `side` leaves its pair on. Neither stays neither.
constexpr Side opposite(Side side) {
  return side == Side::kBuy ? Side::kSell : side == Side::kSell ? Side::kBuy : Side::kNeither;
}

// The side a text names: exactly "buy" or "sell" (lower case). Nothing for any other
// text; where that is refused and where it puts a pair on neither side is the
// caller's rule.
std::optional<Side> parse_side(std::string_view text);

// "buy" or "sell" for a pair on that side; "" for neither, a text parse_side refuses.
std::string_view side_text(Side side);

// The exchange's word for an order's side, "BUY" or "SELL", as the order request, the
// order journal and the ledger write it; "" for neither.
std::string_view order_side_word(Side side);

// The side an exchange word names: exactly "BUY" or "SELL"; nothing for any other.
std::optional<Side> parse_order_side(std::string_view word);

}  // namespace quolva
