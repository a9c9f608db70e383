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
#include "base/json_writer.h"
#include "base/number_text.h"
#include "engine/side.h"

namespace quolva {

namespace {

// The keys of a row and the member each fills. The member pointer's type says which
// JSON type the key takes in the file; the pair page writes every value as a text and
// its texts are read by the same types. In the order the page's values are checked;
// the file's own order is write_pair_row's.
struct Field {
  const char* key;
  std::variant<bool PairConfig::*, std::string PairConfig::*, float PairConfig::*, int32_t PairConfig::*> member;
};

const Field kFields[] = {
    {"disabled", &PairConfig::paused},          {"cur0", &PairConfig::base_asset},
    {"cur1", &PairConfig::quote_asset},         {"progress", &PairConfig::side},
    {"profit", &PairConfig::min_profit_pct},    {"noise", &PairConfig::noise_pct},
    {"buyvalue", &PairConfig::last_buy_price},  {"sellvalue", &PairConfig::last_sell_price},
    {"amountbuy", &PairConfig::buy_share_pct},  {"amountsell", &PairConfig::sell_share_pct},
};
constexpr size_t kFieldCount = std::size(kFields);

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

// Sets one field from `v`; on a wrong type or value returns false with what the key
// must be.
bool set_field(PairConfig& row, const Field& f, const boost::json::value& v, std::string& must_be) {
  if (auto* m = std::get_if<bool PairConfig::*>(&f.member)) {
    if (!v.is_bool()) return must_be = "true or false", false;
    row.*(*m) = v.get_bool();
    return true;
  }
  if (auto* m = std::get_if<std::string PairConfig::*>(&f.member)) {
    if (!v.is_string()) return must_be = "a text in quotes", false;
    row.*(*m) = std::string(v.get_string());
    return true;
  }
  double d = 0;
  if (auto* m = std::get_if<float PairConfig::*>(&f.member)) {
    if (!json::number_as_double(v, d) || !(std::fabs(d) < kFloatOverflow)) {
      return must_be = "a number within single-precision range", false;
    }
    row.*(*m) = static_cast<float>(d);
    return true;
  }
  auto* m = std::get_if<int32_t PairConfig::*>(&f.member);
  if (!json::number_as_double(v, d) || d != std::trunc(d) || d < INT32_MIN || d > INT32_MAX) {
    return must_be = "a whole number within 32 bits", false;
  }
  // int64 values are exact here: only those within int32 pass the range check above.
  row.*(*m) = static_cast<int32_t>(d);
  return true;
}

// Sets one field from the pair page's text; false when the text is not a value of
// the field's type within its limits, or for "progress" names no side.
bool set_field_from_text(PairConfig& row, const Field& f, const std::string& text) {
  if (auto* m = std::get_if<std::string PairConfig::*>(&f.member)) {
    row.*(*m) = text;
    return *m != &PairConfig::side || parse_side(text).has_value();
  }
  if (auto* m = std::get_if<float PairConfig::*>(&f.member)) {
    const auto number = parse_float32(text);
    if (number) row.*(*m) = *number;
    return number.has_value();
  }
  if (auto* m = std::get_if<int32_t PairConfig::*>(&f.member)) {
    const auto whole = parse_int32(text);
    if (whole) row.*(*m) = *whole;
    return whole.has_value();
  }
  return true;  // "disabled": the page leaves a pair's pause as it is
}

// One page row: its texts first (so a member that is not a text fails the whole list
// before any value is read), then the values in check order up to the first failure.
std::optional<PageRow> page_row(const boost::json::object& object) {
  std::array<std::string, kFieldCount> texts;
  for (const auto& member : object) {
    const Field* f = field_of(member.key());
    if (f == nullptr || std::holds_alternative<bool PairConfig::*>(f->member)) continue;
    if (member.value().is_string()) {
      texts[static_cast<size_t>(f - kFields)] = std::string(member.value().get_string());
    } else if (!member.value().is_null()) {
      return std::nullopt;
    }
  }
  PageRow read;
  for (size_t k = 0; k < kFieldCount; ++k) {
    if (!set_field_from_text(read.config, kFields[k], texts[k])) {
      read.failed_key = kFields[k].key;
      break;
    }
  }
  return read;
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

Result<std::vector<PairConfig>> parse_pair_list(std::string_view text) {
  boost::system::error_code ec;
  boost::json::value doc = boost::json::parse(text, ec);
  if (ec) return Error{"the pair list is not valid JSON: " + ec.message()};
  if (doc.is_null()) return std::vector<PairConfig>{};
  if (!doc.is_array()) {
    return Error{"the pair list must be a JSON list [...] of pair objects, not " + json::describe(doc)};
  }
  std::vector<PairConfig> parsed;
  parsed.reserve(doc.get_array().size());
  for (const auto& element : doc.get_array()) {
    const std::string row_name = "row " + std::to_string(parsed.size() + 1);
    if (!element.is_object()) {
      return Error{row_name + " must be an object {...} with the pair's keys, not " + json::describe(element)};
    }
    PairConfig row;
    for (const auto& member : element.get_object()) {
      const Field* f = field_of(member.key());
      if (f == nullptr) continue;
      std::string must_be;
      if (!set_field(row, *f, member.value(), must_be)) {
        return Error{row_name + ": \"" + f->key + "\" must be " + must_be + ", not " + json::describe(member.value())};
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

Result<std::vector<PairConfig>> read_pair_list(const std::string& path) {
  auto text = read_file(path);
  if (!text.ok()) return text.error();
  return parse_pair_list(text.value());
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
