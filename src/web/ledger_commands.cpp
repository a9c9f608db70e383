// The ledger's "/values" commands: "getledger" (the rows of a span of days as a CSV
// download, in the ledger's own form or a tax tool's) and "getpnl" (the profit
// figures as JSON). Both read the ledger with the trading state's lock dropped: its
// files and figures have a lock of their own. Every amount is written as the text of
// its exact decimal (a JSON string, so no reader turns it into a binary float).
#include "base/clock.h"
#include "base/json_writer.h"
#include "engine/ledger_export.h"
#include "engine/profit.h"
#include "web/request_parts.h"
#include "web/service.h"

namespace quolva::web {

namespace http = boost::beast::http;

namespace {

constexpr size_t kLastTrades = 20;

json::Writer& amount(json::Writer& w, Decimal v) { return w.value(v.text()); }

// A sum that left the range is null: unknown, never a number that is wrong.
json::Writer& amount(json::Writer& w, const DecimalSum& sum) {
  const std::optional<Decimal> v = sum.value();
  return v ? amount(w, *v) : w.null();
}

void write_span(json::Writer& w, const char* key, const ProfitSpan& span) {
  w.key(key).begin_object().key("profit");
  amount(w, span.profit).key("fees");
  amount(w, span.fees).key("fees_apart").begin_object();
  for (const auto& [asset, fee] : span.fees_apart) amount(w.key(asset), fee);
  w.end_object().key("trades").value(span.trades).end_object();
}

void write_figures(json::Writer& w, const ProfitFigures& f) {
  w.begin_object().key("pair").value(f.pair).key("quote").value(f.quote);
  write_span(w, "today", f.today);
  write_span(w, "last_7_days", f.last_7_days);
  write_span(w, "last_30_days", f.last_30_days);
  write_span(w, "this_year", f.this_year);
  write_span(w, "all_time", f.all_time);
  w.key("daily").begin_array();
  for (const DecimalSum& v : f.daily) amount(w, v);
  w.end_array().end_object();
}

void write_row(json::Writer& w, const LedgerRow& r) {
  w.begin_object().key("time").value(r.time_ms).key("pair").value(r.pair).key("side").value(
      order_side_word(r.side));
  amount(w.key("quantity"), r.quantity);
  amount(w.key("price"), r.price);
  amount(w.key("quote_amount"), r.quote_amount);
  amount(w.key("fee"), r.fee);
  w.key("fee_asset").value(r.fee_asset);
  amount(w.key("profit"), r.profit);
  amount(w.key("profit_pct"), r.profit_pct);
  w.key("mode").value(r.paper ? "paper" : "live").end_object();
}

}  // namespace

// "from" and "to" are days (2026-12-01) in the operator's zone, both included;
// "pair" (BTCUSDT or BTC/USDT) and "format" ("quolva", the default, "universal" or
// "trades") are optional. A missing or unreadable date, a span that ends before it
// starts, or an unknown format is a 400.
void WebService::get_ledger(Call& call, int) {
  if (settings_.ledger == nullptr) {
    call.response.result(http::status::not_found);
    return;
  }
  const std::string from_text = query_value(call.request, "from").value_or("");
  const std::string to_text = query_value(call.request, "to").value_or("");
  const std::string pair = query_value(call.request, "pair").value_or("");
  const auto format = ledger_format(query_value(call.request, "format").value_or("quolva"));
  const auto from = parse_day(from_text);
  const auto to = parse_day(to_text);
  const bool pair_ok = pair.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789/") ==
                       std::string::npos;
  if (!from || !to || *to < *from || !pair_ok || !format) {
    call.response.result(http::status::bad_request);
    return;
  }
  const TimeZone& zone = settings_.time_zone;
  auto csv = state_.mutex().run_unlocked([&] {
    return settings_.ledger->export_csv(zone.day_start_ms(*from), zone.day_start_ms(*to + 1), pair, *format);
  });
  if (!csv.ok()) {
    log_.error("getledger: " + csv.error().text);
    call.response.result(http::status::internal_server_error);
    return;
  }
  call.response.set(http::field::content_type, "text/csv; charset=utf-8");
  // The ledger's own form keeps the name it always had; a tax tool's names its form.
  const std::string name = *format == LedgerFormat::kQuolva
                               ? std::string("quolva-trades-")
                               : "quolva-tax-" + std::string(ledger_format_name(*format)) + "-";
  call.response.set(http::field::content_disposition,
                    "attachment; filename=" + name + from_text + "-" + to_text + ".csv");
  call.response.body() = std::move(csv).value();
}

// Every pair's figures and the totals per quote asset, the zone and today's date,
// and the last 20 trades (of "pair" when given).
void WebService::get_pnl(Call& call, int) {
  if (settings_.ledger == nullptr) {
    call.response.result(http::status::not_found);
    return;
  }
  const std::string pair = query_value(call.request, "pair").value_or("");
  const Ledger& ledger = *settings_.ledger;
  const TimeZone& zone = settings_.time_zone;
  json::Writer w;
  state_.mutex().run_unlocked([&] {
    const ProfitReport report =
        profit_report(ledger.entries(), ledger.pairs(), ledger.assets(), zone, wall_clock_ms());
    w.begin_object().key("time_zone").value(zone.name()).key("today").value(day_text(report.today));
    w.key("mode").value(ledger.paper() ? "paper" : "live");
    w.key("pairs").begin_array();
    for (const ProfitFigures& f : report.pairs) write_figures(w, f);
    w.end_array().key("totals").begin_array();
    for (const ProfitFigures& f : report.totals) write_figures(w, f);
    w.end_array().key("last").begin_array();
    for (const LedgerRow& r : ledger.last_rows(kLastTrades, pair)) write_row(w, r);
    w.end_array().end_object();
  });
  if (w.ok()) call.response.body() = w.take();
}

}  // namespace quolva::web
