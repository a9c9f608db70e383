/*
 * Matches a symbol against rows' joined currencies: by scanning pairs, or by rechecking a
 * remembered index, bounds first as the list may have shrunk.
 */
#include "engine/pair_lookup.h"

#include <cctype>

#include "app/state.h"

namespace quolva {

int find_pair(const std::string& symbol) {
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    // With the lengths equal, the two currencies fill the symbol exactly; otherwise BTC and USDT
    // would also match BTCXUSDT.
    if (pairs[i].base_asset.size() + pairs[i].quote_asset.size() == symbol.size() &&
        symbol.starts_with(pairs[i].base_asset) && symbol.ends_with(pairs[i].quote_asset)) {
      return static_cast<int>(i);
    }
  }
  return -1;
}

bool pair_still_at(int i, const std::string& symbol) {
  return i >= 0 && static_cast<std::size_t>(i) < pairs.size() && pairs[i].symbol() == symbol;
}

PairConfig* own_row(int i, const std::string& symbol) {
  if (i < 0 || static_cast<std::size_t>(i) >= stored_pairs.size()) return nullptr;
  PairConfig& row = stored_pairs[i];
  std::string row_symbol = row.base_asset + row.quote_asset;
  // Stored currencies may be in any case; `symbol` is compared as given, so it must be upper case.
  for (char& c : row_symbol) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return row_symbol == symbol ? &row : nullptr;
}

}  // namespace quolva
