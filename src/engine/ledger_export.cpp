/*
 * Turns ledger rows into the CSV lines that tax tools import, and ties each format to its name and
 * header through one table. tax_tool_line picks the line builder; both builders start from the
 * same view of a fill, what went out and what came in, then write the amounts as texts and join
 * the fields into one CRLF line. Nothing here keeps state between calls.
 */
#include "engine/ledger_export.h"

#include <cstdio>

#include "base/time_zone.h"

namespace quolva {

namespace {

constexpr std::string_view kExchange = "Binance";

struct FormatRow {
  LedgerFormat format;
  std::string_view name;
  std::string_view header;
};

// kQuolva has to stay first, because row_of falls back to entry 0 for a format that has no entry.
// ledger_format matches the names exactly, case included.
constexpr FormatRow kFormats[] = {
    {LedgerFormat::kQuolva, "quolva", kLedgerHeader},
    {LedgerFormat::kUniversal, "universal",
     "Date,Sent Amount,Sent Currency,Received Amount,Received Currency,Fee Amount,Fee Currency,Label,"
     "Description\r\n"},
    {LedgerFormat::kTrades, "trades",
     "Type,Buy Amount,Buy Currency,Sell Amount,Sell Currency,Fee,Fee Currency,Exchange,Trade-ID,Date\r\n"},
};

const FormatRow& row_of(LedgerFormat format) {
  for (const FormatRow& row : kFormats)
    if (row.format == format) return row;
  return kFormats[0];
}

// 2026-12-16 09:30:00: the form both tools read, in UTC, to the second.
std::string utc_time_text(int64_t ms) {
  // Integer division truncates toward zero, so times before 1970 are shifted to round down: -1 ms
  // gives day -1 and second 86399, which is 23:59:59 of the day before.
  const int64_t day = ms >= 0 ? ms / 86400000 : (ms - 86399999) / 86400000;
  const int64_t second_of_day = (ms - day * 86400000) / 1000;
  char clock[16];
  std::snprintf(clock, sizeof clock, " %02d:%02d:%02d", static_cast<int>(second_of_day / 3600),
                static_cast<int>(second_of_day / 60 % 60), static_cast<int>(second_of_day % 60));
  return day_text(day) + clock;
}

// Joins the fields as given, so a text that may hold a comma, quote or line end must pass through
// csv_field first. A flag marks the first field, not an empty line, since an empty first field
// still needs its comma.
std::string joined(std::initializer_list<std::string> fields) {
  std::string line;
  bool first = true;
  for (const std::string& f : fields) {
    if (!first) line += ',';
    first = false;
    line += f;
  }
  return line + "\r\n";
}

// What a row moved: the asset and amount that went out and those that came in, as
// traded (before any fee).
struct Movement {
  std::string out_asset, in_asset;
  Decimal out_amount, in_amount;
};

Movement movement_of(const LedgerRow& r) {
  if (r.side == Side::kBuy) return {r.quote(), r.base(), r.quote_amount, r.quantity};
  return {r.base(), r.quote(), r.quantity, r.quote_amount};
}

std::string universal_line(const LedgerRow& r) {
  const Movement m = movement_of(r);
  const bool fee = !r.fee.is_zero();
  // This text holds a comma for every row, so csv_field below puts it in quotes.
  std::string description = std::string(kExchange) + " order " + std::to_string(r.order_id) + ", client order " +
                            r.client_order_id + (r.manual ? ", asked for by the operator" : "") +
                            (r.paper ? ", paper trading" : "");
  return joined({utc_time_text(r.time_ms), m.out_amount.text(), csv_field(m.out_asset), m.in_amount.text(),
                 csv_field(m.in_asset), fee ? r.fee.text() : "", fee ? csv_field(r.fee_asset) : "", "",
                 csv_field(description)});
}

std::string trades_line(const LedgerRow& r) {
  // A buy of 0.5 BTC with a fee of 0.0005 BTC shows 0.4995 BTC bought; a fee in a third asset
  // changes neither amount. When the subtraction or addition gives no value, the amount as traded
  // is kept.
  Movement m = movement_of(r);
  const bool fee = !r.fee.is_zero();
  // The amounts that reached and left the account: the exchange takes a fee in the
  // asset bought from it, and one in the asset sold comes on top.
  if (fee && r.fee_asset == m.in_asset) m.in_amount = subtract(m.in_amount, r.fee).value_or(m.in_amount);
  if (fee && r.fee_asset == m.out_asset) m.out_amount = add(m.out_amount, r.fee).value_or(m.out_amount);
  const std::string exchange = std::string(kExchange) + (r.paper ? " (paper trading)" : "");
  return joined({"Trade", m.in_amount.text(), csv_field(m.in_asset), m.out_amount.text(), csv_field(m.out_asset),
                 fee ? r.fee.text() : "", fee ? csv_field(r.fee_asset) : "", csv_field(exchange),
                 csv_field(r.client_order_id), utc_time_text(r.time_ms)});
}

}  // namespace

std::optional<LedgerFormat> ledger_format(std::string_view name) {
  for (const FormatRow& row : kFormats)
    if (row.name == name) return row.format;
  return std::nullopt;
}

std::string_view ledger_format_name(LedgerFormat format) { return row_of(format).name; }

std::string_view ledger_format_header(LedgerFormat format) { return row_of(format).header; }

std::string csv_field(std::string_view text) {
  if (text.find_first_of(",\"\r\n") == std::string_view::npos) return std::string(text);
  std::string quoted = "\"";
  for (const char c : text) {
    if (c == '"') quoted += '"';
    quoted += c;
  }
  return quoted + "\"";
}

std::string tax_tool_line(const LedgerRow& row, LedgerFormat format) {
  return format == LedgerFormat::kTrades ? trades_line(row) : universal_line(row);
}

}  // namespace quolva
