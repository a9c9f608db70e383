// The side a pair is on, and the one reading of its text: the "progress" key of the
// pair list and the pair pages, and the order journal's words.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace quolva {

// The numbers are what the dashboard shows as "progress".
enum class Side : int32_t {
  kNeither = 0,  // the row's "progress" names no side
  kBuy = 1,      // holds the quote asset and waits to buy
  kSell = 2,     // holds the base asset and waits to sell
};

// The side a text names: exactly "buy" or "sell" (lower case). Nothing for any other
// text; where that is refused and where it puts a pair on neither side is the
// caller's rule.
std::optional<Side> parse_side(std::string_view text);

// "buy" or "sell" for a pair on that side; "" for neither, a text parse_side refuses.
std::string_view side_text(Side side);

}  // namespace quolva
