/*
 * Finds a filter's value by key; a missing key gives empty text.
 */
#include "exchange/client.h"

namespace quolva::exchange {

std::string SymbolFilter::get(std::string_view key) const {
  for (const auto& [k, v] : values) {
    if (k == key) return v;
  }
  return {};
}

}  // namespace quolva::exchange
