/*
 * Produces the sandbox's starting Scenario, from built-in values or by laying the keys of a JSON
 * file over the Scenario the caller passes in. Small readers each turn one JSON value into a
 * checked C++ value and throw BadValue when it does not fit; load_scenario catches that and
 * reports it as false with a reason. Values are stored as they are read, so after a failure the
 * caller's Scenario may already hold part of the file.
 */
#include "scenario.h"

#include <boost/json.hpp>

#include <cctype>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "decimal.h"

namespace json = boost::json;

namespace sandbox {

namespace {

// For built-in symbols only: the parsed decimals are dereferenced unchecked, so they must be
// literals that parse_units accepts. The smallest quantity is also the step; the largest quantity
// and the tick size keep SymbolSetup's defaults.
SymbolSetup make_symbol(std::string symbol, std::string base, std::string quote,
                       const char* price, const char* min_qty) {
  SymbolSetup setup;
  setup.symbol = std::move(symbol);
  setup.base = std::move(base);
  setup.quote = std::move(quote);
  setup.price = *parse_units(price);
  setup.min_qty = *parse_units(min_qty);
  setup.step_size = setup.min_qty;
  setup.min_notional = *parse_units("5");
  return setup;
}

// Thrown only inside this file, caught in load_scenario.
struct BadValue {
  // The key and what was expected of it; load_scenario puts the file's path in front.
  std::string what;
};

// A decimal given as a string ("0.001") or a JSON number (43000.5).
int64_t units_of(const json::value& v, const std::string& name) {
  if (v.is_string()) {
    // A string that parse_units refuses falls through to the throw below, as other JSON types do.
    if (auto units = parse_units(v.get_string())) return *units;
  } else if (v.is_number()) {
    double d = v.to_number<double>();
    // Under 9e10 the scaled value stays below 9e18 and fits an int64_t. Rounding matters because a
    // product such as 0.29 * 1e8 can come out just under the whole unit; 43000.5 gives
    // 4300050000000.
    if (d >= 0 && d < 9e10) return std::llround(d * kUnitsPerOne);
  }
  throw BadValue{name + ": expected a non-negative decimal"};
}

std::string string_of(const json::value& v, const std::string& name) {
  if (!v.is_string() || v.get_string().empty()) throw BadValue{name + ": expected a text"};
  return std::string(v.get_string());
}

// A symbol or asset name as the exchange writes them: upper-case letters and digits,
// and since names may hold UTF-8, any character beyond ASCII ("这是测试币"). Nothing
// that would change the meaning of a query or a stream name.
std::string name_of(const json::value& v, const std::string& key) {
  std::string name = string_of(v, key);
  for (char c : name) {
    // isupper and isdigit are undefined for negative values, which a plain char can hold for bytes
    // beyond ASCII.
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x80 && !std::isupper(byte) && !std::isdigit(byte))
      throw BadValue{key + " " + name + ": expected upper-case letters, digits or characters beyond ASCII"};
  }
  return name;
}

int int_of(const json::value& v, const std::string& name, int min) {
  // The upper bound of 86400000 applies to each key read through here, whatever its minimum. A
  // number written as 1000.0 is refused, since JSON parsing makes it a double.
  if (v.is_int64() && v.get_int64() >= min && v.get_int64() <= 86400000)
    return static_cast<int>(v.get_int64());
  throw BadValue{name + ": expected a whole number >= " + std::to_string(min)};
}

std::vector<std::pair<int64_t, int64_t>> levels_of(const json::value& v,
                                                   const std::string& name) {
  if (!v.is_array()) throw BadValue{name + ": expected a list of [price, quantity]"};
  std::vector<std::pair<int64_t, int64_t>> levels;
  for (const json::value& level : v.get_array()) {
    if (!level.is_array() || level.get_array().size() != 2)
      throw BadValue{name + ": expected [price, quantity]"};
    // The file's order is kept and not checked, so the file itself has to list the best price
    // first.
    levels.emplace_back(units_of(level.get_array()[0], name),
                        units_of(level.get_array()[1], name));
  }
  return levels;
}

SymbolSetup symbol_of(const json::object& o) {
  SymbolSetup setup;
  // Returns a reference into `o` rather than a copy; a missing key is reported by name.
  auto need = [&](const char* key) -> const json::value& {
    if (!o.contains(key)) throw BadValue{std::string("symbols: missing ") + key};
    return o.at(key);
  };
  setup.symbol = name_of(need("symbol"), "symbol");
  setup.base = name_of(need("base"), "base");
  setup.quote = name_of(need("quote"), "quote");
  setup.price = units_of(need("price"), "price");
  setup.min_qty = units_of(need("minQty"), "minQty");
  // Without "stepSize" quantities move in steps of the minimum: a "minQty" of "0.001" gives a step
  // of 100000 units.
  setup.step_size = o.contains("stepSize") ? units_of(o.at("stepSize"), "stepSize") : setup.min_qty;
  if (o.contains("maxQty")) setup.max_qty = units_of(o.at("maxQty"), "maxQty");
  if (o.contains("tickSize")) setup.tick_size = units_of(o.at("tickSize"), "tickSize");
  setup.min_notional = units_of(need("minNotional"), "minNotional");
  if (o.contains("legacy_min_notional")) {
    if (!o.at("legacy_min_notional").is_bool()) throw BadValue{"legacy_min_notional: expected true/false"};
    setup.legacy_min_notional = o.at("legacy_min_notional").get_bool();
  }
  // units_of lets zero through, so it is caught here. A "minQty" of 0 without a "stepSize" fails
  // too, because the step is then a copy of it.
  if (setup.price <= 0 || setup.step_size <= 0 || setup.tick_size <= 0)
    throw BadValue{setup.symbol + ": price, stepSize and tickSize must be above zero"};
  return setup;
}

bool read_json_file(const std::string& path, json::value& out, std::string& error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    error = "cannot read " + path;
    return false;
  }
  std::stringstream text;
  text << in.rdbuf();
  boost::system::error_code ec;
  // Given an error code, parse reports bad text through it instead of throwing, so the caller sees
  // the same false and reason as for an unreadable file.
  out = json::parse(text.str(), ec);
  if (ec) {
    error = path + ": bad JSON: " + ec.message();
    return false;
  }
  return true;
}

}  // namespace

Scenario default_scenario() {
  Scenario s;
  // At 43000 the smallest quantity, 0.00001 BTC, is worth 0.43 USDT; the minimum notional of 5 is
  // reached from 0.00012 BTC (5.16) up.
  s.symbols.push_back(make_symbol("BTCUSDT", "BTC", "USDT", "43000", "0.00001"));
  s.symbols.push_back(make_symbol("ETHUSDT", "ETH", "USDT", "2300", "0.0001"));
  s.symbols.push_back(make_symbol("BNBUSDT", "BNB", "USDT", "310", "0.001"));
  s.balances = {{"BTC", *parse_units("0.05")},
                {"ETH", *parse_units("1")},
                {"BNB", *parse_units("2")},
                {"USDT", *parse_units("1000")}};
  return s;
}

bool load_scenario(const std::string& path, Scenario& s, std::string& error) {
  json::value root;
  if (!read_json_file(path, root, error)) return false;
  try {
    if (!root.is_object()) throw BadValue{"the top level must be an object"};
    const json::object& o = root.get_object();
    if (o.contains("api_key")) s.api_key = string_of(o.at("api_key"), "api_key");
    if (o.contains("api_secret")) s.api_secret = string_of(o.at("api_secret"), "api_secret");
    if (o.contains("tick_ms")) s.tick_ms = int_of(o.at("tick_ms"), "tick_ms", 10);
    if (o.contains("order_open_ms")) s.order_open_ms = int_of(o.at("order_open_ms"), "order_open_ms", 0);
    if (o.contains("fee_pct")) {
      // The percentage is read in units of 1e-8 and then divided by 100 to make a fraction: "0.1"
      // gives 10000000, stored as 100000, which is 0.001 of the amount.
      const int64_t pct = units_of(o.at("fee_pct"), "fee_pct");
      if (pct < 0 || pct > 10 * kUnitsPerOne) throw BadValue{"fee_pct: expected a percentage from 0 to 10"};
      s.fee_rate = pct / 100;
    }
    if (o.contains("pay_fees_in_bnb")) {
      if (!o.at("pay_fees_in_bnb").is_bool()) throw BadValue{"pay_fees_in_bnb: expected true/false"};
      s.fees_in_bnb = o.at("pay_fees_in_bnb").get_bool();
    }
    if (o.contains("ping_ms")) s.ping_ms = int_of(o.at("ping_ms"), "ping_ms", 10);
    if (o.contains("walk_step_pct")) {
      const json::value& v = o.at("walk_step_pct");
      // The type is tested first because to_number throws its own exception, not BadValue, on a
      // value that is no number. A decimal in quotes is therefore refused here, unlike in
      // units_of.
      if (!v.is_number() || v.to_number<double>() < 0 || v.to_number<double>() > 10)
        throw BadValue{"walk_step_pct: expected a number from 0 to 10"};
      s.walk_step_pct = v.to_number<double>();
    }
    if (o.contains("symbols")) {
      if (!o.at("symbols").is_array()) throw BadValue{"symbols: expected a list"};
      // Emptied before reading, so the file's list replaces the symbols already there instead of
      // adding to them.
      s.symbols.clear();
      for (const json::value& v : o.at("symbols").get_array()) {
        if (!v.is_object()) throw BadValue{"symbols: expected objects"};
        s.symbols.push_back(symbol_of(v.get_object()));
      }
    }
    if (o.contains("balances")) {
      if (!o.at("balances").is_object()) throw BadValue{"balances: expected {\"ASSET\": \"amount\"}"};
      s.balances.clear();
      for (const auto& [asset, amount] : o.at("balances").get_object())
        s.balances[std::string(asset)] = units_of(amount, "balances." + std::string(asset));
    }
    if (o.contains("depth_file")) {
      // A relative depth file is found next to the scenario file.
      std::filesystem::path file = string_of(o.at("depth_file"), "depth_file");
      // For a scenario "runs/a.json", a depth file "depth.json" is opened as "runs/depth.json",
      // whatever the working directory is.
      if (file.is_relative()) file = std::filesystem::path(path).parent_path() / file;
      json::value events;
      // Returns directly because `error` already names the depth file; a BadValue would be
      // prefixed with the scenario's path.
      if (!read_json_file(file.string(), events, error)) return false;
      if (!events.is_array()) throw BadValue{"depth_file: expected a list of events"};
      for (const json::value& v : events.get_array()) {
        if (!v.is_object() || !v.get_object().contains("symbol"))
          throw BadValue{"depth_file: each event needs symbol, bids, asks"};
        const json::object& e = v.get_object();
        ReplayEvent event;
        event.symbol = string_of(e.at("symbol"), "depth_file symbol");
        // A missing side becomes a JSON null, which levels_of refuses. A side without levels has
        // to be given as an empty list.
        event.bids = levels_of(e.contains("bids") ? e.at("bids") : json::value(), "bids");
        event.asks = levels_of(e.contains("asks") ? e.at("asks") : json::value(), "asks");
        s.depth_replay.push_back(std::move(event));
      }
    }
  } catch (const BadValue& bad) {
    error = path + ": " + bad.what;
    return false;
  }
  return true;
}

}  // namespace sandbox
