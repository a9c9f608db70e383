/*
 * Builds JSON reply texts from lists of records: each function feeds one writer in document order,
 * from opening bracket to matching close, then takes the finished text out of it.
 */
#include "web/replies.h"

#include "base/json_writer.h"

namespace quolva::web {

std::optional<std::string> pair_rows_json(const std::vector<PairConfig>& rows) {
  json::Writer w;
  w.begin_array();
  for (const PairConfig& r : rows) write_pair_row(w, r);
  w.end_array();
  // Asked once after the last row, so one failed value drops the whole array and no caller gets a
  // partial list; an empty list still gives [].
  if (!w.ok()) return std::nullopt;
  return w.take();
}

std::string open_orders_json(const std::vector<exchange::OpenOrder>& orders) {
  json::Writer w;
  w.begin_object().key("open_orders").begin_array();
  for (const exchange::OpenOrder& o : orders) {
    // Readers of the reply look fields up by these exact spellings, the double m in
    // cummulativeQuoteQty included.
    w.begin_object()
        .key("symbol").value(o.symbol)
        .key("orderId").value(o.order_id)
        .key("orderListId").value(o.order_list_id)
        .key("clientOrderId").value(o.client_order_id)
        .key("price").value(o.price)
        .key("origQty").value(o.orig_qty)
        .key("executedQty").value(o.executed_qty)
        .key("cummulativeQuoteQty").value(o.cummulative_quote_qty)
        .key("status").value(o.status)
        .key("timeInForce").value(o.time_in_force)
        .key("type").value(o.type)
        .key("side").value(o.side)
        .key("stopPrice").value(o.stop_price)
        .key("icebergQty").value(o.iceberg_qty)
        .key("time").value(o.time)
        .key("updateTime").value(o.update_time)
        .key("isWorking").value(o.is_working)
        .key("isIsolated").value(o.is_isolated)
        .key("origQuoteOrderQty").value(o.orig_quote_order_qty)
        .end_object();
  }
  w.end_array().end_object();
  return w.take();
}

}  // namespace quolva::web
