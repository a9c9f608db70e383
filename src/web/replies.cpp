/*
 * Wraps the records in a JSON array and leaves each record's fields to its own writer function.
 */
#include "web/replies.h"

#include "base/json_writer.h"
#include "exchange/replies.h"

namespace quolva::web {

std::optional<std::string> pair_rows_json(const std::vector<PairConfig>& rows) {
  json::Writer w;
  w.begin_array();
  for (const PairConfig& r : rows) write_pair_row(w, r);
  w.end_array();
  // Tested once after all rows, so a single unwritable number discards the whole list.
  if (!w.ok()) return std::nullopt;
  return w.take();
}

std::string open_orders_json(const std::vector<exchange::Order>& orders) {
  json::Writer w;
  w.begin_object().key("open_orders").begin_array();
  for (const exchange::Order& o : orders) exchange::write_order(w, o);
  w.end_array().end_object();
  return w.take();
}

}  // namespace quolva::web
