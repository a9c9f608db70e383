#include "app/exchange_cfg.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <sstream>
#include <variant>

#include <boost/json/parse.hpp>

#include "json/describe.h"
#include "json/writer.h"

namespace quolva {

namespace {

// One row of the file's field table, in file order. The member pointer's type says
// which JSON type the key takes.
struct Field {
  const char* key;
  std::variant<bool PairConfig::*, std::string PairConfig::*, float PairConfig::*, int32_t PairConfig::*> member;
};

const Field kFields[] = {
    {"disabled", &PairConfig::paused},   {"cur0", &PairConfig::base_asset},
    {"cur1", &PairConfig::quote_asset},           {"progress", &PairConfig::side},
    {"buyvalue", &PairConfig::last_buy_price},   {"sellvalue", &PairConfig::last_sell_price},
    {"profit", &PairConfig::min_profit_pct},       {"noise", &PairConfig::noise_pct},
    {"amountbuy", &PairConfig::buy_share_pct}, {"amountsell", &PairConfig::sell_share_pct},
};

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

std::string system_error_text(const char* what, const std::string& path) {
  return std::string(what) + " " + path + ": " + std::strerror(errno);
}

}  // namespace

bool operator==(const PairConfig& a, const PairConfig& b) {
  return a.paused == b.paused && a.base_asset == b.base_asset && a.quote_asset == b.quote_asset && a.side == b.side &&
         a.last_buy_price == b.last_buy_price && a.last_sell_price == b.last_sell_price && a.min_profit_pct == b.min_profit_pct && a.noise_pct == b.noise_pct &&
         a.buy_share_pct == b.buy_share_pct && a.sell_share_pct == b.sell_share_pct;
}

bool parse_pair_list(std::string_view text, std::vector<PairConfig>& rows, std::string& error) {
  boost::system::error_code ec;
  boost::json::value doc = boost::json::parse(text, ec);
  if (ec) {
    error = "the pair list is not valid JSON: " + ec.message();
    return false;
  }
  if (doc.is_null()) {
    rows.clear();
    return true;
  }
  if (!doc.is_array()) {
    error = "the pair list must be a JSON list [...] of pair objects, not " + json::describe(doc);
    return false;
  }
  std::vector<PairConfig> parsed;
  parsed.reserve(doc.get_array().size());
  for (const auto& element : doc.get_array()) {
    const std::string row_name = "row " + std::to_string(parsed.size() + 1);
    if (!element.is_object()) {
      error = row_name + " must be an object {...} with the pair's keys, not " + json::describe(element);
      return false;
    }
    PairConfig row;
    for (const auto& member : element.get_object()) {
      for (const Field& f : kFields) {
        if (!equals_ignoring_case(member.key(), f.key)) continue;
        std::string must_be;
        if (!set_field(row, f, member.value(), must_be)) {
          error = row_name + ": \"" + f.key + "\" must be " + must_be + ", not " + json::describe(member.value());
          return false;
        }
        break;
      }
    }
    parsed.push_back(std::move(row));
  }
  rows = std::move(parsed);
  return true;
}

bool read_pair_list(const std::string& path, std::vector<PairConfig>& rows, std::string& error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    error = system_error_text("cannot open", path);
    return false;
  }
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) {
    error = system_error_text("cannot read", path);
    return false;
  }
  return parse_pair_list(text.str(), rows, error);
}

bool pair_list_text(const std::vector<PairConfig>& rows, std::string& out) {
  std::string text = "[";
  for (size_t i = 0; i < rows.size(); ++i) {
    const PairConfig& r = rows[i];
    json::Writer w;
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
    if (!w.ok()) return false;
    text += "\n\t";
    text += w.str();
    if (i + 1 < rows.size()) text += ',';
  }
  // An empty list comes out as "[\n]", the same layout with no rows.
  text += "\n]";
  out = std::move(text);
  return true;
}

bool replace_file_atomically(const std::string& path, std::string_view text, std::string& error) {
  const auto slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  std::string temp = dir + "/." + base + ".tmpXXXXXX";

  const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) {
    error = system_error_text("cannot create a temporary file in", dir);
    return false;
  }
  auto fail = [&](const char* what) {
    error = system_error_text(what, temp);
    ::close(fd);
    ::unlink(temp.c_str());
    return false;
  };
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail("cannot write");
    done += static_cast<size_t>(n);
  }
  if (::fchmod(fd, 0644) != 0) return fail("cannot set the mode of");
  // The data must be on disk before the rename makes it the file, or a power cut
  // could leave the new name pointing at an empty file.
  if (::fsync(fd) != 0) return fail("cannot sync");
  if (::close(fd) != 0) {
    error = system_error_text("cannot close", temp);
    ::unlink(temp.c_str());
    return false;
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    error = system_error_text(("cannot rename " + temp + " to").c_str(), path);
    ::unlink(temp.c_str());
    return false;
  }
  // The rename itself is durable only once the directory is synced.
  const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0 || ::fsync(dfd) != 0) {
    error = system_error_text("file replaced, but cannot sync the directory", dir);
    if (dfd >= 0) ::close(dfd);
    return false;
  }
  ::close(dfd);
  return true;
}

}  // namespace quolva
