/*
 * Converts between side values and their exact words; the switch leaves kNeither to the empty text
 * after it.
 */
#include "engine/side.h"

namespace quolva {

std::optional<Side> parse_side(std::string_view text) {
  if (text == "buy") return Side::kBuy;
  if (text == "sell") return Side::kSell;
  return std::nullopt;
}

std::string_view side_text(Side side) {
  switch (side) {
    case Side::kBuy: return "buy";
    case Side::kSell: return "sell";
    case Side::kNeither: break;
  }
  return "";
}

}  // namespace quolva
