// Drives fills through the ledger as the trader writes them, for the property test
// beside it (ledger_property.py): each input line is one fill, made into its row from
// its trades' texts, its profit measured against the ledger's last opposite row (or
// the pair's own price when there is none), and appended to the ledger in the folder
// given. Then it prints every pair's all-time figures.
//
//   ledger_fill_driver FOLDER < fills
//
// A fill line holds tab-separated fields: BUY or SELL, base, quote, the places
// (base,quote,price,base_fee,quote_fee), the time in ms, BNB's price in the quote
// asset (0: unknown), the pair's own reference price, then one field per trade:
// price,qty,commission,commission_asset.
// Output: "refused ID TEXT" for a fill whose row could not be made or written, "no
// profit ID" for one whose profit was out of range (recorded as 0), and at
// the end one line per pair: "figures PAIR PROFIT FEES ASSET=FEE..." (all time, "-"
// for a figure past the range).
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "base/time_zone.h"
#include "engine/ledger.h"
#include "engine/profit.h"

namespace {

using quolva::Decimal;

std::vector<std::string> split(const std::string& text, char by) {
  std::vector<std::string> parts;
  std::stringstream in(text);
  for (std::string part; std::getline(in, part, by);) parts.push_back(part);
  return parts;
}

std::string figure(const quolva::DecimalSum& sum) { return sum.value() ? sum.value()->text() : "-"; }

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: ledger_fill_driver FOLDER < fills\n";
    return 2;
  }
  quolva::Ledger ledger(argv[1], false);
  (void)ledger.load();
  int64_t last_ms = 0;
  int n = 0;
  for (std::string line; std::getline(std::cin, line);) {
    const std::vector<std::string> f = split(line, '\t');
    if (f.size() < 8) {
      std::cerr << "a fill line with " << f.size() << " fields\n";
      return 2;
    }
    const std::string id = "qv-prop-" + std::to_string(++n);
    const auto side = f[0] == "BUY" ? quolva::Side::kBuy : quolva::Side::kSell;
    const std::vector<std::string> p = split(f[3], ',');
    quolva::exchange::AmountPlaces places;
    int8_t* each[] = {&places.base, &places.quote, &places.price, &places.base_fee, &places.quote_fee};
    for (size_t k = 0; k < 5 && k < p.size(); ++k) *each[k] = static_cast<int8_t>(std::stoi(p[k]));
    const int64_t time_ms = std::stoll(f[4]);
    last_ms = std::max(last_ms, time_ms);
    std::vector<quolva::exchange::TradeFill> trades;
    for (size_t k = 7; k < f.size(); ++k) {
      const std::vector<std::string> t = split(f[k] + ",", ',');
      trades.push_back({t.at(0), t.at(1), t.at(2), t.size() > 3 ? t[3] : "", static_cast<int64_t>(k), 0});
    }
    auto made =
        quolva::row_of_trades(trades, side, f[1], f[2], places, time_ms, Decimal::parse(f[5]).value_or(Decimal()));
    if (!made.ok()) {
      std::cout << "refused " << id << " " << made.error().text << "\n";
      continue;
    }
    quolva::LedgerRow row = std::move(made).value();
    row.order_id = n;
    row.client_order_id = id;
    const auto opposite =
        side == quolva::Side::kBuy ? quolva::Side::kSell : quolva::Side::kBuy;
    const Decimal last = ledger.last_price(row.pair, opposite);
    const Decimal reference = last.sign() > 0 ? last : Decimal::parse(f[6]).value_or(Decimal());
    // A profit out of range is recorded as 0, as the trader does.
    if (const quolva::Status profit = quolva::set_profit(row, reference, places); !profit.ok())
      std::cout << "no profit " << id << "\n";
    if (const quolva::Status written = ledger.append(row); !written.ok())
      std::cout << "refused " << id << " " << written.error().text << "\n";
  }
  const quolva::ProfitReport report =
      quolva::profit_report(ledger.entries(), ledger.pairs(), ledger.assets(), quolva::TimeZone(), last_ms + 86400000);
  for (const quolva::ProfitFigures& f : report.pairs) {
    std::cout << "figures " << f.pair << " " << figure(f.all_time.profit) << " " << figure(f.all_time.fees);
    for (const auto& [asset, fee] : f.all_time.fees_apart) std::cout << " " << asset << "=" << figure(fee);
    std::cout << " trades=" << f.all_time.trades << "\n";
  }
  return 0;
}
