#include "engine/ledger.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>

#include "base/files.h"
#include "base/number_text.h"
#include "base/time_zone.h"

namespace quolva {

const std::string_view kLedgerHeader =
    "time,pair,side,quantity,price,quote_amount,fee,fee_asset,order_id,client_order_id,profit,profit_pct,mode,"
    "fee_in_quote,origin\r\n";

namespace {

constexpr size_t kColumns = 15;
// Rows written before "origin" was a column: their orders were the side decision's.
constexpr size_t kColumnsWithoutOrigin = 14;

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
    return ec == std::errc() && end == first + len;
  };
  if (!number(11, 2, h) || !number(14, 2, m) || !number(17, 2, s) || !number(20, 3, ms) || h > 23 || m > 59 ||
      s > 60)
    return std::nullopt;
  return *day * 86400000 + h * 3600000LL + m * 60000LL + s * 1000LL + ms;
}

std::optional<double> parse_number(std::string_view text) {
  double v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return v;
}

// A field as RFC 4180 writes it: quoted when it holds a comma, a quote or a line end.
std::string field(std::string_view text) {
  if (text.find_first_of(",\"\r\n") == std::string_view::npos) return std::string(text);
  std::string quoted = "\"";
  for (const char c : text) {
    if (c == '"') quoted += '"';
    quoted += c;
  }
  return quoted + "\"";
}

// The fields of one line; nothing when a quoted field is not closed.
std::optional<std::vector<std::string>> split_fields(std::string_view line) {
  std::vector<std::string> fields(1);
  bool quoted = false;
  for (size_t k = 0; k < line.size(); ++k) {
    const char c = line[k];
    if (quoted) {
      if (c == '"' && k + 1 < line.size() && line[k + 1] == '"') {
        fields.back() += '"';
        ++k;
      } else if (c == '"') {
        quoted = false;
      } else {
        fields.back() += c;
      }
    } else if (c == '"' && fields.back().empty()) {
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

int utc_year(int64_t ms) {
  int y, m, d;
  civil_from_days(ms >= 0 ? ms / 86400000 : (ms - 86399999) / 86400000, y, m, d);
  return y;
}

}  // namespace

std::string LedgerRow::quote() const {
  const size_t slash = pair.find('/');
  return slash == std::string::npos ? std::string() : pair.substr(slash + 1);
}

double LedgerRow::gross_profit_quote() const { return side == exchange::Side::kSell ? profit : profit * price; }

std::string pair_symbol(const std::string& pair) {
  std::string symbol;
  for (const char c : pair)
    if (c != '/') symbol += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return symbol;
}

std::string ledger_line(const LedgerRow& r) {
  std::string line = time_text(r.time_ms);
  for (const std::string& f :
       {field(r.pair), std::string(r.side == exchange::Side::kBuy ? "BUY" : "SELL"), plain_decimal_text(r.quantity),
        plain_decimal_text(r.price), plain_decimal_text(r.quote_amount), plain_decimal_text(r.fee),
        field(r.fee_asset), std::to_string(r.order_id), field(r.client_order_id), plain_decimal_text(r.profit),
        plain_decimal_text(r.profit_pct), std::string(r.paper ? "paper" : "live"),
        r.fee_in_quote ? plain_decimal_text(*r.fee_in_quote) : std::string(),
        std::string(r.manual ? "manual" : "auto")}) {
    line += ',';
    line += f;
  }
  return line + "\r\n";
}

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
  if (f[2] != "BUY" && f[2] != "SELL") return std::nullopt;
  r.side = f[2] == "BUY" ? exchange::Side::kBuy : exchange::Side::kSell;
  double* numbers[] = {&r.quantity, &r.price, &r.quote_amount, &r.fee};
  for (size_t k = 0; k < 4; ++k) {
    const auto v = parse_number(f[3 + k]);
    if (!v) return std::nullopt;
    *numbers[k] = *v;
  }
  r.fee_asset = f[7];
  int64_t order_id = 0;
  auto [end, ec] = std::from_chars(f[8].data(), f[8].data() + f[8].size(), order_id);
  if (ec != std::errc() || end != f[8].data() + f[8].size()) return std::nullopt;
  r.order_id = order_id;
  r.client_order_id = f[9];
  const auto profit = parse_number(f[10]);
  const auto profit_pct = parse_number(f[11]);
  if (!profit || !profit_pct || r.client_order_id.empty()) return std::nullopt;
  r.profit = *profit;
  r.profit_pct = *profit_pct;
  if (f[12] != "live" && f[12] != "paper") return std::nullopt;
  r.paper = f[12] == "paper";
  if (!f[13].empty()) {
    r.fee_in_quote = parse_number(f[13]);
    if (!r.fee_in_quote) return std::nullopt;
  }
  if (f.size() == kColumns) {
    if (f[14] != "auto" && f[14] != "manual") return std::nullopt;
    r.manual = f[14] == "manual";
  }
  return r;
}

LedgerRow row_of_trades(const std::vector<exchange::TradeFill>& trades, exchange::Side side, const std::string& base,
                        const std::string& quote, int64_t time_ms) {
  LedgerRow row;
  row.time_ms = time_ms;
  row.pair = base + "/" + quote;
  row.side = side;
  double other_fees_quote = 0;  // fees in a second asset, valued in the quote
  for (const exchange::TradeFill& t : trades) {
    const double qty = parse_float64_or_zero(t.qty);
    const double price = parse_float64_or_zero(t.price);
    const double fee = parse_float64_or_zero(t.commission);
    row.quantity += qty;
    row.quote_amount += qty * price;
    if (row.fee_asset.empty()) row.fee_asset = t.commission_asset;
    if (t.commission_asset == row.fee_asset) {
      row.fee += fee;
    } else if (t.commission_asset == quote) {
      other_fees_quote += fee;
    } else if (t.commission_asset == base) {
      other_fees_quote += fee * price;
    }
  }
  if (row.quantity > 0) row.price = row.quote_amount / row.quantity;
  // Rare (BNB ran out part-way through an order): the second asset's fees join the
  // first's in its own terms.
  if (other_fees_quote > 0) {
    if (row.fee_asset == quote) {
      row.fee += other_fees_quote;
    } else if (row.fee_asset == base && row.price > 0) {
      row.fee += other_fees_quote / row.price;
    }
  }
  return row;
}

std::optional<double> fee_in_quote(const LedgerRow& row, double bnb_quote_price) {
  if (row.fee == 0) return 0.0;
  if (row.fee_asset == row.quote()) return row.fee;
  if (row.fee_asset == row.base()) return row.fee * row.price;
  if (row.fee_asset == "BNB" && bnb_quote_price > 0) return row.fee * bnb_quote_price;
  return std::nullopt;
}

void set_profit(LedgerRow& row, double reference) {
  row.profit = 0;
  row.profit_pct = 0;
  if (reference <= 0 || row.price <= 0) return;
  if (row.side == exchange::Side::kSell) {
    row.profit = row.quantity * (row.price - reference);
    row.profit_pct = (row.price - reference) / reference * 100;
  } else {
    row.profit = row.quantity * (reference - row.price) / reference;
    row.profit_pct = (reference - row.price) / row.price * 100;
  }
}

Ledger::Ledger(std::string dir, bool paper) : dir_(std::move(dir)), paper_(paper) {}

std::string Ledger::year_path(int year) const { return dir_ + "/" + std::to_string(year) + ".csv"; }

std::vector<int> Ledger::years_on_disk() const {
  std::vector<int> years;
  DIR* folder = ::opendir(dir_.c_str());
  if (folder == nullptr) return years;
  while (const dirent* entry = ::readdir(folder)) {
    const std::string name = entry->d_name;
    int year = 0;
    if (name.size() == 8 && name.ends_with(".csv") && std::from_chars(name.data(), name.data() + 4, year).ec == std::errc())
      years.push_back(year);
  }
  ::closedir(folder);
  std::sort(years.begin(), years.end());
  return years;
}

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
        Status kept = append_synced(damaged, torn + "\n", {}, kPrivateFileMode);
        // A file left without even its header is removed: the next row starts it anew.
        if (kept.ok()) {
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
      if (line_number == 1 && line.starts_with("time,")) continue;
      if (auto row = parse_ledger_line(line)) {
        remember(*row);
      } else {
        problems.push_back("Ledger: " + path + " line " + std::to_string(line_number) + " does not parse; skipped");
      }
    }
  }
  return problems;
}

void Ledger::remember(const LedgerRow& row) {
  client_ids_.insert(row.client_order_id);
  (row.side == exchange::Side::kBuy ? last_buy_ : last_sell_)[row.pair] = row.price;
  auto index_of = [](std::vector<std::string>& names, const std::string& name) {
    const auto it = std::find(names.begin(), names.end(), name);
    if (it != names.end()) return static_cast<int32_t>(it - names.begin());
    names.push_back(name);
    return static_cast<int32_t>(names.size() - 1);
  };
  LedgerEntry entry;
  entry.time_ms = row.time_ms;
  entry.pair = index_of(pairs_, row.pair);
  entry.gross_profit = row.gross_profit_quote();
  if (row.fee_in_quote) {
    entry.fee_quote = *row.fee_in_quote;
  } else {
    entry.fee_apart = row.fee;
    entry.fee_apart_asset = index_of(assets_, row.fee_asset);
  }
  entries_.push_back(entry);
  recent_.push_back(row);
  if (recent_.size() > kRecentRows) recent_.pop_front();
  auto& of_pair = recent_of_pair_[pair_symbol(row.pair)];
  of_pair.push_back(row);
  if (of_pair.size() > kRecentRows) of_pair.pop_front();
}

bool Ledger::contains(const std::string& client_order_id) const {
  MutexLock lock(mutex_);
  return client_ids_.contains(client_order_id);
}

double Ledger::last_price(const std::string& pair, exchange::Side side) const {
  MutexLock lock(mutex_);
  const auto& prices = side == exchange::Side::kBuy ? last_buy_ : last_sell_;
  const auto it = prices.find(pair);
  return it == prices.end() ? 0 : it->second;
}

Status Ledger::append(const LedgerRow& row) {
  MutexLock lock(mutex_);
  if (client_ids_.contains(row.client_order_id)) return Done{};
  if (auto made = make_folder_synced(dir_, kPrivateDirMode); !made.ok()) return made;
  if (auto written = append_synced(year_path(utc_year(row.time_ms)), ledger_line(row), kLedgerHeader, kPrivateFileMode);
      !written.ok())
    return written;
  remember(row);
  rows_written_.fetch_add(1);
  return Done{};
}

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

Result<std::string> Ledger::export_csv(int64_t from_ms, int64_t to_ms, const std::string& pair) const {
  std::string csv(kLedgerHeader);
  const std::string symbol = pair_symbol(pair);
  std::vector<int> years;
  {
    MutexLock lock(mutex_);  // no row is appended while the files are read
    years = years_on_disk();
    for (const int year : years) {
      if (year < utc_year(from_ms) || year > utc_year(to_ms)) continue;
      auto text = read_file(year_path(year));
      if (!text.ok()) return text.error();
      const std::string& all = text.value();
      size_t start = 0;
      while (start < all.size()) {
        const size_t end = all.find('\n', start);
        if (end == std::string::npos) break;
        const std::string_view line = std::string_view(all).substr(start, end - start + 1);
        start = end + 1;
        const auto row = parse_ledger_line(line.substr(0, line.size() - 1));
        if (!row || row->time_ms < from_ms || row->time_ms >= to_ms) continue;
        if (!symbol.empty() && pair_symbol(row->pair) != symbol) continue;
        csv += ledger_line(*row);
      }
    }
  }
  return csv;
}

}  // namespace quolva
