// JSON texts of the records the web service sends. Pure functions: any thread.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "engine/pair_list.h"
#include "exchange/client.h"

namespace quolva::web {

// The compact JSON array of pair-list rows, keys in the file's order; nothing when a
// number has no JSON form.
std::optional<std::string> pair_rows_json(const std::vector<PairConfig>& rows);

// {"open_orders":[...]} with the exchange's own field names.
std::string open_orders_json(const std::vector<exchange::Order>& orders);

}  // namespace quolva::web
