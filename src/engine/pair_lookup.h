// Finding a pair again after state_mutex was released: the supervisor or a web
// command may have replaced the lists meanwhile.
#pragma once

#include <string>

#include "app/exchange_cfg.h"

namespace quolva {

// Position of the first pair in pairs whose symbol is `symbol`, or -1.
int find_pair(const std::string& symbol);

// True when pairs still holds pair `symbol` at position i.
bool pair_still_at(int i, const std::string& symbol);

// The stored_pairs row i when it still names pair `symbol`, else nullptr: a row that now
// holds another pair is not ours to write.
PairConfig* own_row(int i, const std::string& symbol);

// All three: the caller holds state_mutex.

}  // namespace quolva
