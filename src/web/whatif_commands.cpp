// The console's What-if commands: "whatif" starts a replay of the chosen pair's last
// hours at other settings, in a process of its own (a new one ends the one before),
// and "getwhatif" tells how it goes and, once done, what came out. Neither waits for
// the replay; the page asks again.
#include "base/json_writer.h"
#include "web/request_parts.h"
#include "web/service.h"

namespace quolva::web {

namespace {

std::string refused_json(const std::string& why) {
  json::Writer w;
  w.begin_object().key("state").value("refused").key("error").value(why).end_object();
  return w.take();
}

}  // namespace

void WebService::start_whatif(Call& call, int p) {
  if (!hooks_.start_whatif) {
    call.response.body() = refused_json("What if is not available here");
    return;
  }
  WhatIfQuery query;
  query.symbol = state_.pairs()[static_cast<size_t>(p)].symbol();
  query.hours = query_value(call.request, "hours").value_or("1");
  query.profit = query_value(call.request, "profit").value_or("");
  query.noise = query_value(call.request, "noise").value_or("");
  query.amount_buy = query_value(call.request, "amountbuy").value_or("");
  query.amount_sell = query_value(call.request, "amountsell").value_or("");
  // Starting the process must not hold up a trading step.
  auto started = state_.mutex().run_unlocked([&] { return hooks_.start_whatif(query); });
  if (started.ok()) log_.info("Web: what-if of " + query.symbol + " started from " + call.peer);
  call.response.body() = started.ok() ? started.value() : refused_json(started.error().text);
}

void WebService::get_whatif(Call& call, int) {
  call.response.body() = hooks_.whatif_state ? hooks_.whatif_state() : std::string("{\"state\":\"idle\"}");
}

}  // namespace quolva::web
