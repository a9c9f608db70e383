// Every row the ledger writes must read back as the same row, in the same text: a row
// it cannot write so is refused, never written. Three ways in, chosen by the first
// byte: a line as the files hold it (read, written, read again), a row made of any
// values at all (written when the writer takes it, then read back), and the trades of
// a fill (made into a row as the trader makes it, then the same round trip).
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "engine/ledger.h"

namespace {

using quolva::Decimal;
using quolva::LedgerRow;

// The written row reads back equal, and writing that gives the same bytes.
void round_trip(const LedgerRow& row) {
  const auto line = quolva::ledger_line(row);
  if (!line.ok()) {
    if (line.error().text.empty()) std::abort();  // a refusal says why
    return;
  }
  const std::string& text = line.value();
  if (text.size() < 2 || !text.ends_with("\r\n")) std::abort();
  const auto back = quolva::parse_ledger_line(std::string_view(text).substr(0, text.size() - 2));
  if (!back || !(*back == row)) std::abort();
  const auto again = quolva::ledger_line(*back);
  if (!again.ok() || again.value() != text) std::abort();
}

Decimal any_decimal(FuzzedDataProvider& in) {
  const int places = in.ConsumeIntegralInRange<int>(0, Decimal::kMaxPlaces);
  int64_t units = in.ConsumeIntegral<int64_t>();
  int64_t step = 1;
  for (int k = places; k < Decimal::kMaxPlaces; ++k) step *= 10;
  units -= units % step;
  return Decimal::of_units(units, places).value_or(Decimal());
}

std::string any_text(FuzzedDataProvider& in) { return in.ConsumeRandomLengthString(24); }

// A decimal text of the kind the exchange sends, or anything at all.
std::string amount_text(FuzzedDataProvider& in) {
  if (in.ConsumeBool()) return any_decimal(in).text();
  return any_text(in);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  switch (in.ConsumeIntegralInRange<int>(0, 2)) {
    case 0: {
      const std::string line = in.ConsumeRemainingBytesAsString();
      if (const auto row = quolva::parse_ledger_line(line)) round_trip(*row);
      break;
    }
    case 1: {
      LedgerRow row;
      row.time_ms = in.ConsumeIntegral<int64_t>();
      row.pair = any_text(in);
      row.side = in.ConsumeBool() ? quolva::Side::kBuy : quolva::Side::kSell;
      row.quantity = any_decimal(in);
      row.price = any_decimal(in);
      row.quote_amount = any_decimal(in);
      row.fee = any_decimal(in);
      row.fee_asset = any_text(in);
      row.order_id = in.ConsumeIntegral<int64_t>();
      row.client_order_id = any_text(in);
      row.profit = any_decimal(in);
      row.profit_pct = any_decimal(in);
      row.paper = in.ConsumeBool();
      if (in.ConsumeBool()) row.fee_in_quote = any_decimal(in);
      round_trip(row);
      break;
    }
    default: {
      quolva::exchange::AmountPlaces places;
      places.base = in.ConsumeIntegralInRange<int8_t>(0, 8);
      places.quote = in.ConsumeIntegralInRange<int8_t>(0, 8);
      places.price = in.ConsumeIntegralInRange<int8_t>(0, 8);
      places.base_fee = in.ConsumeIntegralInRange<int8_t>(0, 8);
      places.quote_fee = in.ConsumeIntegralInRange<int8_t>(0, 8);
      const auto side = in.ConsumeBool() ? quolva::Side::kBuy : quolva::Side::kSell;
      const Decimal bnb_price = any_decimal(in);
      const Decimal reference = any_decimal(in);
      const int64_t time_ms = in.ConsumeIntegral<int64_t>();
      std::vector<quolva::exchange::TradeFill> trades(in.ConsumeIntegralInRange<size_t>(1, 4));
      const char* assets[] = {"BTC", "USDT", "BNB", ""};
      for (auto& t : trades) {
        t.price = amount_text(in);
        t.qty = amount_text(in);
        t.commission = amount_text(in);
        t.commission_asset = assets[in.ConsumeIntegralInRange<int>(0, 3)];
      }
      auto made = quolva::row_of_trades(trades, side, "BTC", "USDT", places, time_ms, bnb_price);
      if (!made.ok()) break;
      LedgerRow row = std::move(made).value();
      row.client_order_id = "qv-fuzz";
      if (!quolva::set_profit(row, reference, places).ok()) break;
      round_trip(row);
      break;
    }
  }
  return 0;
}
