#include "engine/pair_list.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <iterator>
#include <variant>

#include <boost/json/parse.hpp>
#include <boost/json/stream_parser.hpp>

#include "base/files.h"
#include "base/json_describe.h"
#include "base/json_syntax.h"
#include "base/json_writer.h"
#include "base/number_text.h"
#include "base/side.h"

namespace quolva {

namespace {

// What a key's value is: the kind decides its rule, for the file's JSON values and
// the pages' texts alike.
enum class Kind {
  kFlag,      // true or false; only the file sets it
  kCurrency,  // a text that is not empty
  kSide,      // exactly "buy" or "sell"
  kNumber,    // a price or a percent: a decimal number within float range
  kShare,     // a percent of a balance: a whole number within 32 bits
};

// The keys of a row and the member each fills, in the order the page's values are
// checked; the file's own order is write_pair_row's.
struct Field {
  const char* key;
  Kind kind;
  std::variant<bool PairConfig::*, std::string PairConfig::*, float PairConfig::*, int32_t PairConfig::*> member;
};

const Field kFields[] = {
    {"disabled", Kind::kFlag, &PairConfig::paused},
    {"cur0", Kind::kCurrency, &PairConfig::base_asset},
    {"cur1", Kind::kCurrency, &PairConfig::quote_asset},
    {"progress", Kind::kSide, &PairConfig::side},
    {"profit", Kind::kNumber, &PairConfig::min_profit_pct},
    {"noise", Kind::kNumber, &PairConfig::noise_pct},
    {"buyvalue", Kind::kNumber, &PairConfig::last_buy_price},
    {"sellvalue", Kind::kNumber, &PairConfig::last_sell_price},
    {"amountbuy", Kind::kShare, &PairConfig::buy_share_pct},
    {"amountsell", Kind::kShare, &PairConfig::sell_share_pct},
};
constexpr size_t kFieldCount = std::size(kFields);

// The key of the page rows that says which trading fields the operator changed.
constexpr std::string_view kChangedKey = "changed";

std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// The field a row's key fills, or nullptr for a key that is not one of them.
const Field* field_of(std::string_view key) {
  for (const Field& f : kFields) {
    if (equals_ignoring_case(key, f.key)) return &f;
  }
  return nullptr;
}

// Halfway between FLT_MAX and the next power of two: a double at or beyond it rounds to
// infinity as a float, anything below rounds to a finite float (so FLT_MAX written as
// "3.4028235e+38", slightly above FLT_MAX, still reads back).
constexpr double kFloatOverflow = 0x1.ffffffp127;

// What a value of each kind must be, after the key's name in quotes.
const char* must_be(Kind kind) {
  switch (kind) {
    case Kind::kFlag: return "true or false";
    case Kind::kCurrency: return "a currency code in quotes, such as \"BTC\"";
    case Kind::kSide: return "\"buy\" or \"sell\" (lower case)";
    case Kind::kNumber: return "a number within single-precision range";
    case Kind::kShare: return "a whole number within 32 bits";
  }
  return "";
}

// A decimal number's form: an optional sign, digits with at most one point, an
// optional exponent. What it must look like before its range is looked at.
bool number_shaped(std::string_view t) {
  size_t i = 0;
  if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
  size_t digits = 0;
  bool point = false;
  for (; i < t.size() && (std::isdigit(static_cast<unsigned char>(t[i])) || (t[i] == '.' && !point)); ++i) {
    if (t[i] == '.') point = true; else ++digits;
  }
  if (digits == 0) return false;
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    const size_t exponent_start = i;
    while (i < t.size() && std::isdigit(static_cast<unsigned char>(t[i]))) ++i;
    if (i == exponent_start) return false;
  }
  return i == t.size();
}

// Why `text` is no value of a field of `kind`, after the key in quotes; empty when it is.
std::string text_problem(Kind kind, std::string_view text) {
  const std::string quoted = "\"" + std::string(text) + "\"";
  switch (kind) {
    case Kind::kFlag: return {};
    case Kind::kCurrency:
      return text.empty() ? "must name a currency, such as BTC; it is empty" : std::string();
    case Kind::kSide:
      if (parse_side(text)) return {};
      return std::string("must be \"buy\" or \"sell\" (lower case), not ") + (text.empty() ? "empty" : quoted);
    case Kind::kNumber:
      if (parse_float32(text)) return {};
      if (text.empty()) return "must be a number such as 1.5; it is empty";
      if (text.find(',') != std::string_view::npos) {
        return "must be a number written with a point, such as 1.5, not " + quoted;
      }
      if (number_shaped(text)) return "must be a number within single-precision range, not " + quoted;
      return "must be a number such as 1.5, not " + quoted;
    case Kind::kShare:
      if (parse_int32(text)) return {};
      if (text.empty()) return "must be a whole number of percent, such as 50; it is empty";
      if (number_shaped(text) && text.find_first_of(".eE") == std::string_view::npos) {
        return "must be a whole number within 32 bits, not " + quoted;
      }
      return "must be a whole number of percent, such as 50, not " + quoted;
  }
  return {};
}

// Sets one field from the file's JSON value `v`; on a wrong type or value returns
// false with what the key must be.
bool set_field(PairConfig& row, const Field& f, const boost::json::value& v, std::string& problem) {
  if (auto* m = std::get_if<bool PairConfig::*>(&f.member)) {
    if (!v.is_bool()) return problem = std::string("must be ") + must_be(f.kind), false;
    row.*(*m) = v.get_bool();
    return true;
  }
  if (auto* m = std::get_if<std::string PairConfig::*>(&f.member)) {
    if (!v.is_string()) return problem = "must be a text in quotes", false;
    if (f.kind == Kind::kSide && !parse_side(v.get_string())) {
      return problem = std::string("must be ") + must_be(f.kind), false;
    }
    row.*(*m) = std::string(v.get_string());
    return true;
  }
  double d = 0;
  if (auto* m = std::get_if<float PairConfig::*>(&f.member)) {
    if (!json::number_as_double(v, d) || !(std::fabs(d) < kFloatOverflow)) {
      return problem = std::string("must be ") + must_be(f.kind), false;
    }
    row.*(*m) = static_cast<float>(d);
    return true;
  }
  auto* m = std::get_if<int32_t PairConfig::*>(&f.member);
  if (!json::number_as_double(v, d) || d != std::trunc(d) || d < INT32_MIN || d > INT32_MAX) {
    return problem = std::string("must be ") + must_be(f.kind), false;
  }
  // int64 values are exact here: only those within int32 pass the range check above.
  row.*(*m) = static_cast<int32_t>(d);
  return true;
}

// Sets one field from a page's text; the reason it cannot, or empty.
std::string set_field_from_text(PairConfig& row, const Field& f, std::string_view text) {
  std::string problem = text_problem(f.kind, text);
  if (!problem.empty()) return "\"" + std::string(f.key) + "\" " + problem;
  if (auto* m = std::get_if<std::string PairConfig::*>(&f.member)) row.*(*m) = std::string(text);
  if (auto* m = std::get_if<float PairConfig::*>(&f.member)) row.*(*m) = *parse_float32(text);
  if (auto* m = std::get_if<int32_t PairConfig::*>(&f.member)) row.*(*m) = *parse_int32(text);
  return {};  // "disabled": the pages leave a pair's pause as it is
}

// One page row: its texts first (so a member that is not a text fails the whole list
// before any value is read), then the values in check order up to the first failure.
std::optional<PageRow> page_row(const boost::json::object& object) {
  std::array<std::string, kFieldCount> texts;
  std::string changed;
  for (const auto& member : object) {
    const Field* f = field_of(member.key());
    const bool is_changed = equals_ignoring_case(member.key(), kChangedKey);
    if (!is_changed && (f == nullptr || f->kind == Kind::kFlag)) continue;
    std::string& text = is_changed ? changed : texts[static_cast<size_t>(f - kFields)];
    if (member.value().is_string()) {
      text = std::string(member.value().get_string());
    } else if (!member.value().is_null()) {
      return std::nullopt;
    }
  }
  PageRow read;
  read.changed = parse_deliberate_changes(changed);
  for (size_t k = 0; k < kFieldCount; ++k) {
    if (kFields[k].kind == Kind::kFlag) continue;
    read.reason = set_field_from_text(read.config, kFields[k], texts[k]);
    if (!read.reason.empty()) {
      read.failed_key = kFields[k].key;
      break;
    }
  }
  return read;
}

std::vector<std::string_view> row_keys() {
  std::vector<std::string_view> keys;
  for (const Field& f : kFields) keys.emplace_back(f.key);
  return keys;
}

}  // namespace

std::string PairConfig::upper_base_asset() const { return upper(base_asset); }
std::string PairConfig::upper_quote_asset() const { return upper(quote_asset); }
std::string PairConfig::symbol() const { return upper(base_asset + quote_asset); }

void clamp_settings(PairConfig& row) {
  if (row.min_profit_pct <= 0) row.min_profit_pct = 1;
  row.noise_pct = std::max(row.noise_pct, 0.0f);
  row.last_buy_price = std::max(row.last_buy_price, 0.0f);
  row.last_sell_price = std::max(row.last_sell_price, 0.0f);
  if (row.buy_share_pct <= 0) row.buy_share_pct = 1;
  if (row.sell_share_pct <= 0) row.sell_share_pct = 1;
}

bool operator==(const PairConfig& a, const PairConfig& b) {
  return a.paused == b.paused && a.base_asset == b.base_asset && a.quote_asset == b.quote_asset &&
         a.side == b.side && a.last_buy_price == b.last_buy_price && a.last_sell_price == b.last_sell_price &&
         a.min_profit_pct == b.min_profit_pct && a.noise_pct == b.noise_pct && a.buy_share_pct == b.buy_share_pct &&
         a.sell_share_pct == b.sell_share_pct;
}

const std::vector<std::string_view> kPageKeys = [] {
  std::vector<std::string_view> keys;
  for (const Field& f : kFields) {
    if (f.kind != Kind::kFlag) keys.emplace_back(f.key);
  }
  return keys;
}();

std::string set_from_text(PairConfig& row, std::string_view key, std::string_view text) {
  const Field* f = field_of(key);
  if (f == nullptr) return "\"" + std::string(key) + "\" is not a key of a pair";
  return set_field_from_text(row, *f, text);
}

DeliberateChanges parse_deliberate_changes(std::string_view text) {
  DeliberateChanges changed;
  size_t at = 0;
  while (at < text.size()) {
    const size_t end = std::min(text.find_first_of(", ", at), text.size());
    const std::string_view word = text.substr(at, end - at);
    if (word == "progress") changed.side = true;
    if (word == "buyvalue") changed.last_buy_price = true;
    if (word == "sellvalue") changed.last_sell_price = true;
    at = end + 1;
  }
  return changed;
}

Result<std::vector<PairConfig>> parse_pair_list(std::string_view text, std::string_view source,
                                                std::vector<std::string>* warnings) {
  // "config/exchange.cfg line 4, column 3: ...", "config/exchange.cfg row 2: ...".
  const std::string name = source.empty() ? std::string() : std::string(source) + " ";
  boost::system::error_code ec;
  boost::json::value doc = boost::json::parse(text, ec);
  if (ec) {
    const std::string where = json::not_json_text(text, ec.message());
    return Error{source.empty() ? "the pair list is not valid JSON: " + where : name + where};
  }
  const std::string list_name = source.empty() ? "the pair list" : std::string(source);
  if (doc.is_null()) return std::vector<PairConfig>{};
  if (!doc.is_array()) {
    return Error{list_name + " must be a JSON list [...] of pair objects, not " + json::describe(doc)};
  }
  static const std::vector<std::string_view> kKeys = row_keys();
  std::vector<PairConfig> parsed;
  parsed.reserve(doc.get_array().size());
  for (const auto& element : doc.get_array()) {
    const std::string row_name = name + "row " + std::to_string(parsed.size() + 1);
    if (!element.is_object()) {
      return Error{row_name + " must be an object {...} with the pair's keys, not " + json::describe(element)};
    }
    PairConfig row;
    std::array<bool, kFieldCount> seen{};
    for (const auto& member : element.get_object()) {
      const Field* f = field_of(member.key());
      if (f == nullptr) {
        if (warnings != nullptr) {
          const std::string nearest = json::nearest_key(member.key(), kKeys);
          warnings->push_back(row_name + ": \"" + std::string(member.key()) + "\" is not a key of a pair" +
                              (nearest.empty() ? "; it is ignored" : "; did you mean " + nearest + "?"));
        }
        continue;
      }
      std::string problem;
      if (!set_field(row, *f, member.value(), problem)) {
        return Error{row_name + ": \"" + f->key + "\" " + problem + ", not " + json::describe(member.value())};
      }
      seen[static_cast<size_t>(f - kFields)] = true;
    }
    // Every pair names its currencies and its side: a row without them would trade
    // nothing, or from a side nobody chose.
    for (size_t k = 0; k < kFieldCount; ++k) {
      const Field& f = kFields[k];
      if (f.kind != Kind::kCurrency && f.kind != Kind::kSide) continue;
      if (!seen[k]) return Error{row_name + ": \"" + f.key + "\" is missing; it must be " + must_be(f.kind)};
      if (f.kind == Kind::kCurrency && (row.*std::get<std::string PairConfig::*>(f.member)).empty()) {
        return Error{row_name + ": \"" + f.key + "\" " + text_problem(f.kind, "")};
      }
    }
    parsed.push_back(std::move(row));
  }
  return parsed;
}

std::optional<std::vector<PageRow>> parse_page_pair_list(std::string_view body) {
  boost::json::stream_parser parser;
  boost::system::error_code ec;
  parser.write_some(body.data(), body.size(), ec);  // the first JSON value only
  if (ec || !parser.done()) return std::nullopt;
  const boost::json::value list = parser.release();
  if (!list.is_array()) return std::nullopt;
  std::vector<PageRow> rows;
  for (const auto& element : list.get_array()) {
    if (!element.is_object()) return std::nullopt;
    auto row = page_row(element.get_object());
    if (!row) return std::nullopt;
    rows.push_back(std::move(*row));
  }
  return rows;
}

Result<std::vector<PairConfig>> read_pair_list(const std::string& path, std::vector<std::string>* warnings) {
  auto text = read_file(path);
  if (!text.ok()) return text.error();
  return parse_pair_list(text.value(), path, warnings);
}

void write_pair_row(json::Writer& w, const PairConfig& r) {
  w.begin_object()
      .key("disabled").value(r.paused)
      .key("cur0").value(r.base_asset)
      .key("cur1").value(r.quote_asset)
      .key("progress").value(r.side)
      .key("buyvalue").value(r.last_buy_price)
      .key("sellvalue").value(r.last_sell_price)
      .key("profit").value(r.min_profit_pct)
      .key("noise").value(r.noise_pct)
      .key("amountbuy").value(r.buy_share_pct)
      .key("amountsell").value(r.sell_share_pct)
      .end_object();
}

Result<std::string> pair_list_text(const std::vector<PairConfig>& rows) {
  std::string text = "[";
  for (size_t i = 0; i < rows.size(); ++i) {
    json::Writer w;
    write_pair_row(w, rows[i]);
    if (!w.ok()) return Error{"a price or percent of the pair list is not a finite number"};
    text += "\n\t";
    text += w.str();
    if (i + 1 < rows.size()) text += ',';
  }
  // An empty list comes out as "[\n]", the same layout with no rows.
  text += "\n]";
  return text;
}

}  // namespace quolva
