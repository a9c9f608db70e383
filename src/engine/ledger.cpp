/*
 * Turns an order's trades into one row, keeps the rows as CSV lines in a file per UTC year, and
 * answers questions about them. A row is built by row_of_trades, gets its gain from set_profit,
 * and goes through append to disk first and then to memory. At start, load refills the memory from
 * the files; append knows a repeated order only by the ids remembered there, so load has to come
 * first. Full rows of a time span are read from the files again by each_row, on which the exports
 * rest. One mutex covers both the files and the memory.
 */
#include "engine/ledger.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>

#include "base/files.h"
#include "base/time_zone.h"
#include "engine/ledger_export.h"

namespace quolva {

namespace {

// The time plus the fourteen fields that ledger_line joins after it; parse_ledger_line reads them
// as f[0] to f[14].
constexpr size_t kColumns = 15;
// Rows written before "origin" was a column: their orders were the side decision's.
constexpr size_t kColumnsWithoutOrigin = 14;

// The day is rounded down, not toward zero, so a time before 1970 still gets a positive time of
// day: -1 ms gives day -1 and 86399999 ms into it, 23:59:59.999.
std::string time_text(int64_t ms) {
  const int64_t day = ms >= 0 ? ms / 86400000 : (ms - 86399999) / 86400000;
  const int64_t in_day = ms - day * 86400000;
  char text[40];
  std::snprintf(text, sizeof text, "%sT%02d:%02d:%02d.%03dZ", day_text(day).c_str(),
                static_cast<int>(in_day / 3600000), static_cast<int>(in_day / 60000 % 60),
                static_cast<int>(in_day / 1000 % 60), static_cast<int>(in_day % 1000));
  return text;
}

std::optional<int64_t> parse_time(std::string_view text) {
  // 2026-12-16T09:30:00.123Z
  if (text.size() != 24 || text[10] != 'T' || text[13] != ':' || text[16] != ':' || text[19] != '.' ||
      text[23] != 'Z')
    return std::nullopt;
  const auto day = parse_day(std::string(text.substr(0, 10)));
  if (!day) return std::nullopt;
  int h = 0, m = 0, s = 0, ms = 0;
  auto number = [&](size_t at, size_t len, int& out) {
    const char* first = text.data() + at;
    auto [end, ec] = std::from_chars(first, first + len, out);
    // from_chars stops without an error at the first character that is no digit, so the end is
    // compared too: "1:" in a two-digit place is refused, not read as 1.
    return ec == std::errc() && end == first + len;
  };
  if (!number(11, 2, h) || !number(14, 2, m) || !number(17, 2, s) || !number(20, 3, ms) || h > 23 || m > 59 ||
      s > 60)
    return std::nullopt;
  // A second of 60 passes the check above and simply runs on into the next minute.
  return *day * 86400000 + h * 3600000LL + m * 60000LL + s * 1000LL + ms;
}

// The first and the last moment the time column can hold: 0000-01-01 and the end of 9999.
constexpr int64_t kFirstTime_ms = -62167219200000;
constexpr int64_t kEndTime_ms = 253402300800000;

// The fields of one line; nothing when a quoted field is not closed.
std::optional<std::vector<std::string>> split_fields(std::string_view line) {
  // Starting with one empty field makes a line of n commas give n + 1 fields, so an empty last
  // column still counts toward the column check.
  std::vector<std::string> fields(1);
  bool quoted = false;
  for (size_t k = 0; k < line.size(); ++k) {
    const char c = line[k];
    if (quoted) {
      // Inside quotes a doubled quote stands for one: "a""b" reads as a"b. The extra step of k
      // passes over the second quote, which would otherwise close the field.
      if (c == '"' && k + 1 < line.size() && line[k + 1] == '"') {
        fields.back() += '"';
        ++k;
      } else if (c == '"') {
        quoted = false;
      } else {
        fields.back() += c;
      }
    } else if (c == '"' && fields.back().empty()) {
      // Quotes open a field only at its start; one met later in an unquoted field is kept as text.
      quoted = true;
    } else if (c == ',') {
      fields.emplace_back();
    } else {
      fields.back() += c;
    }
  }
  if (quoted) return std::nullopt;
  return fields;
}

// For times in the column's span (a row's): outside it the answer is of no use.
int utc_year(int64_t ms) {
  // Answering early keeps the subtraction below from overflowing on extreme times. For the range
  // ends in each_row, -1 comes before and 10000 after the years 0000 to 9999, so a very wide range
  // still takes in those files.
  if (ms < kFirstTime_ms || ms >= kEndTime_ms) return ms < 0 ? -1 : 10000;
  int y, m, d;
  civil_from_days(ms >= 0 ? ms / 86400000 : (ms - 86399999) / 86400000, y, m, d);
  return y;
}

}  // namespace

std::string LedgerRow::quote() const {
  const size_t slash = pair.find('/');
  return slash == std::string::npos ? std::string() : pair.substr(slash + 1);
}

// A sell's profit is already in the quote asset, a buy's is in the base and is valued at the buy's
// own price: 0.5 base gained at 40 is 20 quote. None when that product does not fit.
std::optional<Decimal> LedgerRow::gross_profit_quote() const {
  if (side == Side::kSell) return profit;
  return multiply(profit, price, Decimal::kMaxPlaces);
}

// Drops the slash and raises the case, so "BTC/USDT", "btc/usdt" and "BTCUSDT" give the same key.
// The cast to unsigned char is needed because toupper is undefined for negative char values.
std::string pair_symbol(const std::string& pair) {
  std::string symbol;
  for (const char c : pair)
    if (c != '/') symbol += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return symbol;
}

// Builds the text parse_ledger_line will read, and refuses a row that would not come back whole. A
// check added to the parser needs its match here, or append could write a row that the next load
// skips.
Result<std::string> ledger_line(const LedgerRow& r) {
  if (r.time_ms < kFirstTime_ms || r.time_ms >= kEndTime_ms)
    return Error{"its time " + std::to_string(r.time_ms) + " ms is outside the years 0000 to 9999"};
  if (r.pair.find('/') == std::string::npos) return Error{"its pair \"" + r.pair + "\" has no '/'"};
  if (r.client_order_id.empty()) return Error{"it has no client order id"};
  // The readers cut a file at '\n' before they look at quotes, so even a quoted line end would
  // split the row in two.
  for (const std::string* text : {&r.pair, &r.fee_asset, &r.client_order_id})
    if (text->find_first_of("\r\n") != std::string::npos) return Error{"a text of it holds a line end"};
  // Such a row would be reported at each load and its profit left out of the figures, so it is
  // refused before it is written.
  if (!r.gross_profit_quote()) return Error{"its profit cannot be valued in the quote asset"};
  std::string line = time_text(r.time_ms);
  // The order is the file's format: the parser finds these fields by position. An unknown
  // fee_in_quote becomes an empty field and is read back as unknown, not as 0.
  for (const std::string& f :
       {csv_field(r.pair), std::string(order_side_word(r.side)), r.quantity.text(),
        r.price.text(), r.quote_amount.text(), r.fee.text(), csv_field(r.fee_asset), std::to_string(r.order_id),
        csv_field(r.client_order_id), r.profit.text(), r.profit_pct.text(), std::string(r.paper ? "paper" : "live"),
        r.fee_in_quote ? r.fee_in_quote->text() : std::string(), std::string(r.manual ? "manual" : "auto")}) {
    line += ',';
    line += f;
  }
  return line + "\r\n";
}

// One bad field drops the whole row; a half-filled one is not returned. The line may come with or
// without its '\r', since load leaves it on and each_row has already taken it off.
std::optional<LedgerRow> parse_ledger_line(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  const auto fields = split_fields(line);
  if (!fields || (fields->size() != kColumns && fields->size() != kColumnsWithoutOrigin)) return std::nullopt;
  const std::vector<std::string>& f = *fields;
  LedgerRow r;
  const auto time = parse_time(f[0]);
  if (!time) return std::nullopt;
  r.time_ms = *time;
  r.pair = f[1];
  if (r.pair.find('/') == std::string::npos) return std::nullopt;
  const auto side = parse_order_side(f[2]);
  if (!side) return std::nullopt;
  r.side = *side;
  // Rounded: a row may hold a double's shortest text, up to 17 digits.
  const std::pair<size_t, Decimal*> amounts[] = {{3, &r.quantity}, {4, &r.price},   {5, &r.quote_amount},
                                                 {6, &r.fee},      {10, &r.profit}, {11, &r.profit_pct}};
  for (const auto& [column, amount] : amounts) {
    const auto v = Decimal::parse_rounded(f[column]);
    if (!v) return std::nullopt;
    *amount = *v;
  }
  r.fee_asset = f[7];
  int64_t order_id = 0;
  auto [end, ec] = std::from_chars(f[8].data(), f[8].data() + f[8].size(), order_id);
  // The number must fill the field: "12x" stops early and an empty field gives an error, and both
  // refuse the row.
  if (ec != std::errc() || end != f[8].data() + f[8].size()) return std::nullopt;
  r.order_id = order_id;
  r.client_order_id = f[9];
  if (r.client_order_id.empty()) return std::nullopt;
  if (f[12] != "live" && f[12] != "paper") return std::nullopt;
  r.paper = f[12] == "paper";
  // Empty means the fee's value in the quote asset was not known when the row was written. The row
  // is still good, and remember counts its fee apart, in the fee's own asset.
  if (!f[13].empty()) {
    r.fee_in_quote = Decimal::parse_rounded(f[13]);
    if (!r.fee_in_quote) return std::nullopt;
  }
  if (f.size() == kColumns) {
    if (f[14] != "auto" && f[14] != "manual") return std::nullopt;
    r.manual = f[14] == "manual";
  }
  return r;
}

namespace {

// A run of decimal steps that remembers the first that failed: that step's value is
// then 0, and status() says which it was.
class Steps {
 public:
  Decimal take(std::optional<Decimal> v, const char* what) {
    if (!v && failure_.empty()) failure_ = what;
    return v.value_or(Decimal());
  }
  // Parsed exactly, where the file's amounts are rounded: a quantity, price or fee text that does
  // not parse fails the row, and the message names it.
  Decimal text(const std::string& text, const char* what) {
    const auto v = Decimal::parse(text);
    if (!v && failure_.empty()) failure_ = std::string("the trade's ") + what + " \"" + text + "\" is no exact decimal";
    return v.value_or(Decimal());
  }
  Status status() const {
    if (failure_.empty()) return Done{};
    return Error{failure_};
  }

 private:
  std::string failure_;
};

}  // namespace

// Adds up an order's trades into one row. The order ids, the profit and the paper and manual marks
// are not set here; set_profit needs the price and quantity worked out here, so it comes after. A
// bnb_quote_price of 0 or less counts as unknown.
Result<LedgerRow> row_of_trades(const std::vector<exchange::TradeFill>& trades, Side side,
                                const std::string& base, const std::string& quote, const exchange::AmountPlaces& places,
                                int64_t time_ms, Decimal bnb_quote_price) {
  LedgerRow row;
  row.time_ms = time_ms;
  row.pair = base + "/" + quote;
  row.side = side;
  Steps steps;
  std::vector<DecimalTerm> traded;     // (quantity, price) of each trade
  std::vector<DecimalTerm> base_fees;  // fees in the base asset beside the first asset's, with their price
  Decimal quote_fees;                  // fees in the quote asset beside the first asset's
  Decimal quantity, fee;
  for (const exchange::TradeFill& t : trades) {
    const Decimal qty = steps.text(t.qty, "quantity");
    const Decimal price = steps.text(t.price, "price");
    const Decimal commission = t.commission.empty() ? Decimal() : steps.text(t.commission, "fee");
    quantity = steps.take(add(quantity, qty), "the quantity is out of range");
    traded.emplace_back(qty, price);
    // The first fee asset named becomes the row's, as a row has room for only one; fees in the
    // quote or the base beside it are gathered apart and converted below.
    if (row.fee_asset.empty()) row.fee_asset = t.commission_asset;
    if (t.commission_asset == row.fee_asset) {
      fee = steps.take(add(fee, commission), "the fee is out of range");
    } else if (t.commission_asset == quote) {
      quote_fees = steps.take(add(quote_fees, commission), "the fee is out of range");
    } else if (t.commission_asset == base) {
      // Kept with its own trade's price, so that each such fee is later valued at the price of the
      // trade that charged it, not at the order's mean.
      base_fees.emplace_back(commission, price);
    }
  }
  row.quantity = quantity.padded(places.base);
  row.quote_amount = steps.take(sum_of_products(traded, places.quote), "the quote amount is out of range");
  // The mean is weighted by quantity: 1 at 100 and 3 at 104 give 412 ÷ 4 = 103. Without any
  // quantity there is nothing to divide by, and the price is 0.
  row.price = quantity.sign() > 0 ? steps.take(weighted_mean(traded, places.price), "the price is out of range")
                                  : Decimal().padded(places.price);
  const int fee_places = places.fee_places(row.fee_asset, base, quote);
  row.fee = fee.padded(fee_places);
  // Rare (BNB ran out part-way through an order): the second asset's fees join the
  // first's in its own terms.
  Decimal others;
  // A base fee is turned into quote by multiplying, 0.001 at 50 becoming 0.05; a quote fee is
  // turned into base by dividing, 0.05 at 50 becoming 0.001.
  if (row.fee_asset == quote) {
    others = steps.take(add(quote_fees, steps.take(sum_of_products(base_fees, fee_places), "a fee is out of range")),
                        "a fee is out of range");
  } else if (row.fee_asset == base && row.price.sign() > 0) {
    others = steps.take(divide(quote_fees, row.price, fee_places), "a fee is out of range");
  }
  if (others.sign() > 0) row.fee = steps.take(add(row.fee, others), "the fee is out of range");

  // Zero is tested first because it needs no price, whatever the asset. A fee in some other asset,
  // or in BNB without a price, leaves fee_in_quote unset.
  if (row.fee.is_zero()) {
    row.fee_in_quote = Decimal().padded(places.quote);
  } else if (row.fee_asset == quote) {
    row.fee_in_quote = row.fee;
  } else if (row.fee_asset == base) {
    row.fee_in_quote = steps.take(multiply(row.fee, row.price, places.quote), "the fee's value is out of range");
  } else if (row.fee_asset == "BNB" && bnb_quote_price.sign() > 0) {
    row.fee_in_quote = steps.take(multiply(row.fee, bnb_quote_price, places.quote), "the fee's value is out of range");
  }
  // A failed step went on with 0, so the figures above may be wrong by now; this check has to stay
  // after the last step and before the row is handed out.
  if (const Status done = steps.status(); !done.ok()) return done.error();
  return row;
}

// Needs the row's side, price and quantity. A sell of 2 at 55 against a buy at 50 gains 10 quote,
// 10 %. A buy of 2.5 at 40 against a sell at 50 gains 2.5 × 10 ÷ 50 = 0.5 base, 25 %.
Status set_profit(LedgerRow& row, Decimal reference, const exchange::AmountPlaces& places) {
  const bool sell = row.side == Side::kSell;
  const Decimal no_profit = Decimal().padded(sell ? places.quote : places.base);
  const Decimal no_pct = Decimal().padded(kProfitPctPlaces);
  row.profit = no_profit;
  row.profit_pct = no_pct;
  // Without a reference, as when last_price has found no earlier trade and gives 0, the profit is
  // zero and that is no error.
  if (reference.sign() <= 0 || row.price.sign() <= 0) return Done{};
  const Decimal hundred = Decimal::whole(100);
  const std::optional<Decimal> gain = sell ? subtract(row.price, reference) : subtract(reference, row.price);
  std::optional<Decimal> profit, pct;
  if (gain && sell) {
    profit = multiply(row.quantity, *gain, places.quote);
    pct = multiply_divide(*gain, hundred, reference, kProfitPctPlaces);
  } else if (gain) {
    profit = multiply_divide(row.quantity, *gain, reference, places.base);
    // Divided by the buy price, not the reference: 100 quote buys 2 base at 50 and 2.5 at 40,
    // which is 25 % more.
    pct = multiply_divide(*gain, hundred, row.price, kProfitPctPlaces);
  }
  if (profit && pct) {
    row.profit = *profit;
    row.profit_pct = *pct;
    // The profit figures value a buy's gain in the quote asset: that must fit too.
    if (row.gross_profit_quote()) return Done{};
  }
  // The figures may already have been set above when only their value in quote did not fit, so
  // they go back to zero and the row holds none of them beside the error.
  row.profit = no_profit;
  row.profit_pct = no_pct;
  return Error{"its profit against " + reference.text() + " is out of range"};
}

Ledger::Ledger(std::string dir, bool paper) : dir_(std::move(dir)), paper_(paper) {}

std::string Ledger::year_path(int year) const { return dir_ + "/" + std::to_string(year) + ".csv"; }

// A folder that is missing or cannot be opened gives no years, so a first start finds an empty
// ledger.
std::vector<int> Ledger::years_on_disk() const {
  std::vector<int> years;
  DIR* folder = ::opendir(dir_.c_str());
  if (folder == nullptr) return years;
  while (const dirent* entry = ::readdir(folder)) {
    const std::string name = entry->d_name;
    int year = 0;
    // The length is tested first, so the four characters read are there; "2026.csv.damaged" has
    // another length and is passed over.
    if (name.size() == 8 && name.ends_with(".csv") && std::from_chars(name.data(), name.data() + 4, year).ec == std::errc())
      years.push_back(year);
  }
  ::closedir(folder);
  // readdir promises no order, and load needs the oldest year first for the last prices and recent
  // rows to come out right.
  std::sort(years.begin(), years.end());
  return years;
}

// Meant to run once, before the first append: it does not clear the memory, so a second run would
// enter the rows twice. Problems are gathered and returned while reading goes on, and a line that
// does not parse stays in its file.
std::vector<std::string> Ledger::load() {
  std::vector<std::string> problems;
  MutexLock lock(mutex_);
  for (const int year : years_on_disk()) {
    const std::string path = year_path(year);
    auto text = read_file(path);
    if (!text.ok()) {
      problems.push_back("Ledger: " + text.error().text);
      continue;
    }
    const std::string& all = text.value();
    size_t start = 0;
    int line_number = 0;
    while (start < all.size()) {
      ++line_number;
      const size_t end = all.find('\n', start);
      if (end == std::string::npos) {
        // Cut short by a crash: set the text aside and cut it off the file, so the row
        // can be written again whole and the next row starts on a line of its own.
        const std::string torn = all.substr(start);
        const std::string damaged = path + ".damaged";
        // The copy is written before the cut, so when setting aside fails the file keeps its text.
        // The added line end keeps a later torn piece on a line of its own.
        Status kept = append_synced(damaged, torn + "\n", {}, kPrivateFileMode);
        // A file left without even its header is removed: the next row starts it anew.
        if (kept.ok()) {
          // start is the offset of the torn line, which is also the length of the whole lines
          // before it; 0 means the file holds nothing else.
          const bool cut = start == 0 ? ::unlink(path.c_str()) == 0
                                      : ::truncate(path.c_str(), static_cast<off_t>(start)) == 0;
          if (!cut) kept = Error{system_error_text("cannot cut", path)};
        }
        problems.push_back("Ledger: " + path + " line " + std::to_string(line_number) + " is torn; " +
                           (kept.ok() ? "set aside into " + damaged : "not set aside: " + kept.error().text));
        break;
      }
      const std::string_view line = std::string_view(all).substr(start, end - start);
      start = end + 1;
      // The header is counted before it is skipped, so the line numbers in the problems match the
      // file.
      if (line_number == 1 && line.starts_with("time,")) continue;
      if (auto row = parse_ledger_line(line)) {
        if (!remember(*row))
          problems.push_back("Ledger: " + path + " line " + std::to_string(line_number) +
                             ": its profit cannot be valued in the quote asset; the profit figures leave it out");
      } else {
        problems.push_back("Ledger: " + path + " line " + std::to_string(line_number) + " does not parse; skipped");
      }
    }
  }
  return problems;
}

// Enters a row in the lookups; the caller holds mutex_. Rows must come oldest first, because the
// last one seen sets the pair's last price. False means the profit could not be valued: the row is
// kept all the same, with a gross profit of 0.
bool Ledger::remember(const LedgerRow& row) {
  client_ids_.insert(row.client_order_id);
  (row.side == Side::kBuy ? last_buy_ : last_sell_)[row.pair] = row.price;
  // Names are only added at the end, so an index stored in an earlier entry goes on pointing at
  // the same name.
  auto index_of = [](std::vector<std::string>& names, const std::string& name) {
    const auto it = std::find(names.begin(), names.end(), name);
    if (it != names.end()) return static_cast<int32_t>(it - names.begin());
    names.push_back(name);
    return static_cast<int32_t>(names.size() - 1);
  };
  LedgerEntry entry;
  entry.time_ms = row.time_ms;
  entry.pair = index_of(pairs_, row.pair);
  const std::optional<Decimal> gross = row.gross_profit_quote();
  const Decimal fee = row.fee_in_quote.value_or(row.fee);
  // The entry's three amounts share the larger places, so each is a whole count of them.
  entry.places = static_cast<int8_t>(std::max(gross.value_or(Decimal()).places(), fee.places()));
  entry.gross_profit = gross.value_or(Decimal()).units();
  // The fee goes into just one of the two amounts, so that fees in another asset are not summed
  // with quote amounts.
  if (row.fee_in_quote) {
    entry.fee_quote = fee.units();
  } else {
    entry.fee_apart = fee.units();
    entry.fee_apart_asset = index_of(assets_, row.fee_asset);
  }
  entries_.push_back(entry);
  recent_.push_back(row);
  if (recent_.size() > kRecentRows) recent_.pop_front();
  // Each pair has its own recent rows, as a busy pair would soon push a quiet one's out of
  // recent_. The symbol is the key, so last_rows finds them under either spelling of the pair.
  auto& of_pair = recent_of_pair_[pair_symbol(row.pair)];
  of_pair.push_back(row);
  if (of_pair.size() > kRecentRows) of_pair.pop_front();
  return gross.has_value();
}

bool Ledger::contains(const std::string& client_order_id) const {
  MutexLock lock(mutex_);
  return client_ids_.contains(client_order_id);
}

// The pair must be spelled just as in its rows, slash and case included, unlike in last_rows. 0
// when no such trade is known.
Decimal Ledger::last_price(const std::string& pair, Side side) const {
  MutexLock lock(mutex_);
  const auto& prices = side == Side::kBuy ? last_buy_ : last_sell_;
  const auto it = prices.find(pair);
  return it == prices.end() ? Decimal() : it->second;
}

// An id already known succeeds without writing, so a caller unsure whether its row got through can
// send it again.
Status Ledger::append(const LedgerRow& row) {
  MutexLock lock(mutex_);
  if (client_ids_.contains(row.client_order_id)) return Done{};
  const Result<std::string> line = ledger_line(row);
  if (!line.ok()) return Error{"the row cannot be written as it would read back: " + line.error().text};
  if (auto made = make_folder_synced(dir_, kPrivateDirMode); !made.ok()) return made;
  // The file follows the row's own time, not the clock: a December trade recorded in January still
  // goes into the old year's file.
  if (auto written = append_synced(year_path(utc_year(row.time_ms)), line.value(), kLedgerHeader, kPrivateFileMode);
      !written.ok())
    return written;
  // Only after the write has succeeded: had the id been remembered earlier, a retry after a failed
  // write would be taken for a repeat and the row lost.
  remember(row);
  rows_written_.fetch_add(1);
  return Done{};
}

// A copy, so the caller works on it without the lock. Its indexes refer to pairs() and assets();
// fetched after the entries, those lists hold each name the entries point to.
std::vector<LedgerEntry> Ledger::entries() const {
  MutexLock lock(mutex_);
  return entries_;
}

std::vector<std::string> Ledger::pairs() const {
  MutexLock lock(mutex_);
  return pairs_;
}

std::vector<std::string> Ledger::assets() const {
  MutexLock lock(mutex_);
  return assets_;
}

// Newest first, in the order the rows were entered. Answered from memory alone, so asking for more
// than kRecentRows gives no more than that.
std::vector<LedgerRow> Ledger::last_rows(size_t count, const std::string& pair) const {
  MutexLock lock(mutex_);
  const std::deque<LedgerRow>* rows = &recent_;
  if (!pair.empty()) {
    const auto it = recent_of_pair_.find(pair_symbol(pair));
    if (it == recent_of_pair_.end()) return {};
    rows = &it->second;
  }
  std::vector<LedgerRow> newest(rows->rbegin(), rows->rend());
  if (newest.size() > count) newest.resize(count);
  return newest;
}

// Hands over the rows from from_ms up to but not including to_ms; an empty pair means all pairs.
// The callback runs with mutex_ held, so it must not call a method here that locks it again, and
// must copy a line it wants to keep, as the view ends with the file's text.
Status Ledger::each_row(int64_t from_ms, int64_t to_ms, const std::string& pair,
                        const std::function<void(std::string_view line, const LedgerRow& row)>& each) const {
  const std::string symbol = pair_symbol(pair);
  MutexLock lock(mutex_);  // no row is appended while the files are read
  for (const int year : years_on_disk()) {
    if (year < utc_year(from_ms) || year > utc_year(to_ms)) continue;
    auto text = read_file(year_path(year));
    if (!text.ok()) return text.error();
    const std::string& all = text.value();
    size_t start = 0;
    while (start < all.size()) {
      const size_t end = all.find('\n', start);
      // A last line without its end is an unfinished row; it is left out here and dealt with by
      // load.
      if (end == std::string::npos) break;
      std::string_view line = std::string_view(all).substr(start, end - start);
      start = end + 1;
      if (line.ends_with('\r')) line.remove_suffix(1);
      const auto row = parse_ledger_line(line);
      // The header is dropped here as well, since its first field is no time. Lines that do not
      // parse are passed over without a word, having been reported by load.
      if (!row || row->time_ms < from_ms || row->time_ms >= to_ms) continue;
      if (!symbol.empty() && pair_symbol(row->pair) != symbol) continue;
      each(line, *row);
    }
  }
  return ok_status();
}

Result<std::string> Ledger::export_csv(int64_t from_ms, int64_t to_ms, const std::string& pair,
                                       LedgerFormat format) const {
  std::string csv(ledger_format_header(format));
  const Status read = each_row(from_ms, to_ms, pair, [&](std::string_view line, const LedgerRow& row) {
    if (format == LedgerFormat::kQuolva) {
      // As it stands in the file: a row of an older version keeps its own texts,
      // and one written before the "origin" column gets it (its last field is then
      // fee_in_quote, never a word).
      csv += line;
      if (!line.ends_with(",auto") && !line.ends_with(",manual")) csv += ",auto";
      csv += "\r\n";
    } else {
      csv += tax_tool_line(row, format);
    }
  });
  // An error in one file discards what was gathered from the earlier ones, so a partial export is
  // not mistaken for a full one; rows_between does the same.
  if (!read.ok()) return read.error();
  return csv;
}

Result<std::vector<LedgerRow>> Ledger::rows_between(int64_t from_ms, int64_t to_ms, const std::string& pair) const {
  std::vector<LedgerRow> rows;
  const Status read =
      each_row(from_ms, to_ms, pair, [&](std::string_view, const LedgerRow& row) { rows.push_back(row); });
  if (!read.ok()) return read.error();
  return rows;
}

}  // namespace quolva
