#include "engine/pair_lookup.h"

#include <cctype>

#include "app/state.h"

namespace quolva {

int find_pair(const std::string& symbol) {
  for (std::size_t i = 0; i < vars_ex.size(); ++i) {
    if (vars_ex[i].CURR0.size() + vars_ex[i].CURR1.size() == symbol.size() &&
        symbol.starts_with(vars_ex[i].CURR0) && symbol.ends_with(vars_ex[i].CURR1)) {
      return static_cast<int>(i);
    }
  }
  return -1;
}

bool pair_still_at(int i, const std::string& symbol) {
  return i >= 0 && static_cast<std::size_t>(i) < vars_ex.size() && vars_ex[i].symbol() == symbol;
}

Exchange_* own_row(int i, const std::string& symbol) {
  if (i < 0 || static_cast<std::size_t>(i) >= configex.size()) return nullptr;
  Exchange_& row = configex[i];
  std::string row_symbol = row.Cur0 + row.Cur1;
  for (char& c : row_symbol) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return row_symbol == symbol ? &row : nullptr;
}

}  // namespace quolva
