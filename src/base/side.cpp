/*
 * Both directions of both vocabularies search one table, so a side's words are read and written
 * from the same row and can't drift apart.
 */
#include "base/side.h"

namespace quolva {

namespace {

struct SideWords {
  Side side;
  std::string_view text;  // the pair list's
  std::string_view word;  // the exchange's
};

// kNeither has no row on purpose: the writers then fall through to "" and no text reads as it.
constexpr SideWords kSideWords[] = {
    {Side::kBuy, "buy", "BUY"},
    {Side::kSell, "sell", "SELL"},
};

}  // namespace

std::optional<Side> parse_side(std::string_view text) {
  for (const SideWords& row : kSideWords) {
    if (text == row.text) return row.side;
  }
  return std::nullopt;
}

std::string_view side_text(Side side) {
  for (const SideWords& row : kSideWords) {
    if (side == row.side) return row.text;
  }
  return "";
}

std::string_view order_side_word(Side side) {
  for (const SideWords& row : kSideWords) {
    if (side == row.side) return row.word;
  }
  return "";
}

std::optional<Side> parse_order_side(std::string_view word) {
  for (const SideWords& row : kSideWords) {
    if (word == row.word) return row.side;
  }
  return std::nullopt;
}

}  // namespace quolva
