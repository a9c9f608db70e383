#include "web/replies.h"

#include "base/json_writer.h"
#include "exchange/order_fields.h"

namespace quolva::web {

std::optional<std::string> pair_rows_json(const std::vector<PairConfig>& rows) {
  json::Writer w;
  w.begin_array();
  for (const PairConfig& r : rows) write_pair_row(w, r);
  w.end_array();
  if (!w.ok()) return std::nullopt;
  return w.take();
}

std::string open_orders_json(const std::vector<exchange::Order>& orders) {
  json::Writer w;
  w.begin_object().key("open_orders").begin_array();
  for (const exchange::Order& o : orders) {
    w.begin_object();
    for (const exchange::OrderField& field : exchange::kOrderFields) {
      w.key(field.key);
      if (field.text) w.value(o.*field.text);
      if (field.number) w.value(o.*field.number);
      if (field.flag) w.value(o.*field.flag);
    }
    w.end_object();
  }
  w.end_array().end_object();
  return w.take();
}

}  // namespace quolva::web
