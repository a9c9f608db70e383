/*
 * Turns one control request into a call on the market, the exchange API, the servers or the clock.
 * handle() finds the route by method and path, parses a POST body as a JSON object and calls the
 * member that the table names. Members read their fields through the free helpers, which throw
 * BadRequest with a text for the client; handle() catches it and answers 400. Where a member
 * checks fields, it does so before it changes anything, so a bad field leaves the sandbox as it
 * was.
 */
#include "control_api.h"

#include <boost/json.hpp>

#include <cstdlib>
#include <iostream>

#include "decimal.h"
#include "replies.h"

namespace sandbox {

namespace json = boost::json;
namespace http = boost::beast::http;

namespace {

// Thrown only inside this file for a bad request body; caught in handle().
struct BadRequest {
  // Goes to the client word for word as the "error" field.
  std::string what;
};

HttpReply ok(json::value body = json::object{{"ok", true}}) {
  return HttpReply{200, json::serialize(body)};
}

// An absent key gives an empty list, not an error: a depth body with only "bids" passes on a book
// whose asks are empty. Levels keep the order in which they were sent.
std::vector<Level> levels_of(const json::object& body, const char* key) {
  std::vector<Level> levels;
  if (!body.contains(key)) return levels;
  if (!body.at(key).is_array()) throw BadRequest{std::string(key) + ": expected a list"};
  for (const json::value& v : body.at(key).get_array()) {
    // Prices and quantities must be texts, because a JSON number with decimals would pass through
    // a double and could lose digits.
    const json::array* pair = v.if_array();
    if (!pair || pair->size() != 2 || !(*pair)[0].is_string() || !(*pair)[1].is_string())
      throw BadRequest{std::string(key) + ": expected [\"price\",\"quantity\"] pairs"};
    auto price = parse_units((*pair)[0].get_string());
    auto qty = parse_units((*pair)[1].get_string());
    if (!price || !qty) throw BadRequest{std::string(key) + ": bad decimal"};
    levels.push_back({*price, *qty});
  }
  return levels;
}

std::string symbol_of(const json::object& body) {
  if (!body.contains("symbol") || !body.at("symbol").is_string())
    throw BadRequest{"symbol: expected a text"};
  return std::string(body.at("symbol").get_string());
}

// The range is checked on the 64-bit value, before the cast, so a number too large for int is
// refused rather than cut. Callers must keep `most` within int. A number written 5.0 is a double
// to Boost.JSON and is refused too.
int whole_number(const json::value& v, const char* name, int64_t least, int64_t most) {
  if (!v.is_int64() || v.get_int64() < least || v.get_int64() > most)
    throw BadRequest{std::string(name) + ": expected a whole number from " + std::to_string(least) +
                     " to " + std::to_string(most)};
  return static_cast<int>(v.get_int64());
}

int int_of(const json::value& v, const char* name) { return whole_number(v, name, 0, 1000000000); }

// The "reason" an expiry carries: one the exchange names, `fallback` when left out.
std::string reason_of(const json::object& body, const char* fallback) {
  const json::value* reason = body.if_contains("reason");
  // The fallback is returned as it is, without a look at the list; only a reason that the body
  // sends is checked.
  if (!reason) return fallback;
  for (std::string_view known : kExpiryReasons)
    if (reason->is_string() && reason->get_string() == known) return std::string(known);
  // Built from the same list as the check, so the message cannot fall behind it.
  std::string names;
  for (std::string_view known : kExpiryReasons) names += (names.empty() ? "" : ", ") + std::string(known);
  throw BadRequest{"reason: expected one of " + names};
}

// A share of an order as a decimal text from "0" to "1", in units.
int64_t fraction_of(const json::object& body) {
  if (!body.contains("fill")) return 0;
  const json::value& v = body.at("fill");
  std::optional<int64_t> units;
  // A number instead of a text leaves `units` empty and is refused like an unreadable text.
  if (v.is_string()) units = parse_units(v.get_string());
  if (!units || *units > kUnitsPerOne) throw BadRequest{"fill: expected a share such as \"0.5\""};
  return *units;
}

}  // namespace

// Every control route: method, path and the member that answers it.
struct ControlApi::Route {
  http::verb method;
  std::string_view path;
  HttpReply (ControlApi::*answer)(const json::object& body);
};

// A route exists only through its row here. handle() compares the whole request target, so a query
// string counts as part of the path and "/sandbox/orders?x=1" is not found.
const ControlApi::Route ControlApi::kRoutes[] = {
    {http::verb::get, "/sandbox/orders", &ControlApi::orders},
    {http::verb::get, "/sandbox/streams", &ControlApi::streams},
    {http::verb::get, "/sandbox/tls", &ControlApi::tls},
    {http::verb::get, "/sandbox/requests", &ControlApi::requests},
    {http::verb::post, "/sandbox/depth", &ControlApi::set_depth},
    {http::verb::post, "/sandbox/walk", &ControlApi::set_walk},
    {http::verb::post, "/sandbox/balances", &ControlApi::set_balances},
    {http::verb::post, "/sandbox/fault", &ControlApi::fault},
    {http::verb::post, "/sandbox/next_orders", &ControlApi::next_orders},
    {http::verb::post, "/sandbox/order", &ControlApi::advance_order},
    {http::verb::post, "/sandbox/api_restrictions", &ControlApi::set_restrictions},
    {http::verb::post, "/sandbox/symbol_status", &ControlApi::set_symbol_status},
    {http::verb::post, "/sandbox/delist", &ControlApi::delist},
    {http::verb::post, "/sandbox/weight", &ControlApi::set_weight},
    {http::verb::post, "/sandbox/clock", &ControlApi::set_clock},
};

HttpReply ControlApi::handle(const HttpRequest& request) {
  const std::string path(request.target());
  // Stays the answer when no row matches, also when only the method is wrong: a GET of
  // /sandbox/depth gets this 404.
  HttpReply reply{404, R"({"error":"unknown control path"})"};
  try {
    for (const Route& route : kRoutes) {
      if (route.method != request.method() || route.path != path) continue;
      // A GET keeps this empty object whatever its body holds; a POST replaces it. Either way it
      // is an object when get_object() is called below.
      json::value body = json::object();
      if (request.method() == http::verb::post) {
        // Malformed text is reported in `ec` rather than thrown, so it ends in the same 400 as
        // valid JSON that is not an object.
        boost::system::error_code ec;
        body = json::parse(request.body(), ec);
        if (ec || !body.is_object()) throw BadRequest{"the body must be a JSON object"};
      }
      reply = (this->*route.answer)(body.get_object());
      break;
    }
  } catch (const BadRequest& bad) {
    reply = HttpReply{400, json::serialize(json::object{{"error", bad.what}})};
  }
  // Refused requests are logged as well as served ones. The body is cut to 100 bytes, since a
  // depth body can be long.
  std::cerr << "sandbox: control " << request.method_string() << " " << path << " "
            << request.body().substr(0, 100) << " -> " << reply.status << "\n";
  return reply;
}

HttpReply ControlApi::orders(const json::object&) { return ok(market_.order_log()); }

HttpReply ControlApi::streams(const json::object&) { return ok(streams_.describe()); }

HttpReply ControlApi::tls(const json::object&) {
  // tls_ is null in a sandbox on plain HTTP, so this check must come before the call below.
  if (!tls_) throw BadRequest{"the sandbox serves plain HTTP; start it with --tls"};
  return ok(tls_->describe());
}

HttpReply ControlApi::requests(const json::object&) { return ok(api_.request_counts()); }

HttpReply ControlApi::set_restrictions(const json::object& body) {
  // The body is merged field by field, so {"enableReading":false} changes one permission and
  // leaves the others. Neither names nor values are checked.
  api_.set_restrictions(body);
  return ok();
}

HttpReply ControlApi::set_symbol_status(const json::object& body) {
  const std::string symbol = symbol_of(body);
  const json::value* name = body.if_contains("status");
  // A status that is absent, not a text or unknown ends in the same null pointer, and so in the
  // one error that lists the accepted names.
  const SymbolStatus* status = name && name->is_string() ? find_symbol_status(name->get_string()) : nullptr;
  if (!status) {
    std::string names;
    for (const SymbolStatus& known : kSymbolStatuses) names += (names.empty() ? "" : ", ") + std::string(known.name);
    throw BadRequest{"status: expected one of " + names};
  }
  if (!market_.set_status(symbol, *status)) throw BadRequest{"no listed symbol " + symbol};
  return ok();
}

HttpReply ControlApi::delist(const json::object& body) {
  const std::string symbol = symbol_of(body);
  if (!market_.delist(symbol, clock_.now_ms())) throw BadRequest{"no listed symbol " + symbol};
  return ok();
}

HttpReply ControlApi::set_weight(const json::object& body) {
  // Starts from the rules in force, so a field left out keeps its value. They are handed back in
  // one call at the end: a bad ban_s leaves the limit unchanged too.
  WeightRules rules = api_.weight_rules();
  if (const json::value* limit = body.if_contains("limit")) rules.limit = whole_number(*limit, "limit", 0, 1000000000);
  // The upper bound keeps the product within int: at most 3600 * 1000 = 3,600,000 ms.
  if (const json::value* window = body.if_contains("window_s"))
    rules.window_ms = whole_number(*window, "window_s", 1, 3600) * 1000;
  if (const json::value* ban = body.if_contains("ban_s"))
    rules.first_ban_ms = int64_t{whole_number(*ban, "ban_s", 1, 259200)} * 1000;
  api_.set_weight_rules(rules);
  return ok();
}

HttpReply ControlApi::set_clock(const json::object& body) {
  const json::value* offset = body.if_contains("offset_ms");
  // The product is 31,536,000,000, past the range of a 32-bit int, so it has to start from an
  // int64_t. The offset may have either sign.
  constexpr int64_t kMostOffset_ms = int64_t{365} * 24 * 3600 * 1000;
  if (!offset || !offset->is_int64() || std::abs(offset->get_int64()) > kMostOffset_ms)
    throw BadRequest{"offset_ms: expected a whole number of milliseconds, within a year"};
  clock_.set_offset_ms(offset->get_int64());
  return ok();
}

HttpReply ControlApi::set_depth(const json::object& body) {
  std::string symbol = symbol_of(body);
  Book book{levels_of(body, "bids"), levels_of(body, "asks")};
  // The market takes the new book first and the streams then publish the update it returns, so a
  // client is not told of a book that is not in place yet. Without an update the symbol is unknown
  // and nothing is published.
  auto update = market_.set_book(symbol, std::move(book));
  if (!update) throw BadRequest{"no listed symbol " + symbol};
  streams_.publish(*update);
  return ok();
}

HttpReply ControlApi::set_walk(const json::object& body) {
  std::string symbol = symbol_of(body);
  if (!body.contains("on") || !body.at("on").is_bool()) throw BadRequest{"on: expected true/false"};
  if (!market_.set_walk(symbol, body.at("on").get_bool()))
    throw BadRequest{"no listed symbol " + symbol};
  return ok();
}

HttpReply ControlApi::set_balances(const json::object& body) {
  // Each field name is an asset, as in {"USDT":"1000"}. Amounts are collected here and applied in
  // one call, so one bad amount leaves all balances untouched.
  std::map<std::string, int64_t> free;
  for (const auto& [asset, amount] : body) {
    std::optional<int64_t> units;
    if (amount.is_string()) units = parse_units(amount.get_string());
    if (!units) throw BadRequest{std::string(asset) + ": expected a decimal text"};
    free[std::string(asset)] = *units;
  }
  market_.set_balances(free);
  return ok();
}

HttpReply ControlApi::fault(const json::object& body) {
  // The only field names the fault and its value is the argument. With two fields, the code below
  // would act on the first and drop the other unnoticed.
  if (body.size() != 1) throw BadRequest{"give exactly one fault"};
  const auto& [name, value] = *body.begin();
  if (name == "drop_streams") {
    streams_.drop_all();
  } else if (name == "drop_rest" && rest_ != nullptr) {
    rest_->drop_idle_connections();
  } else if (name == "silent" && value.is_bool()) {
    streams_.set_silent(value.get_bool());
  } else if (name == "garbage") {
    streams_.send_garbage();
  } else if (name == "shutdown_notice") {
    streams_.send_shutdown_notice();
  } else if (name == "delay_ms") {
    api_.set_delay(int_of(value, "delay_ms"));
  } else if (name == "rest_fail" && value.is_object()) {
    const json::object& f = value.get_object();
    int count = f.contains("count") ? int_of(f.at("count"), "count") : 1;
    int status = f.contains("status") ? int_of(f.at("status"), "status") : 500;
    // int_of() lets through anything from 0 to 1000000000, so an HTTP status needs its own range
    // check before the cast to unsigned.
    if (status < 100 || status > 599) throw BadRequest{"status: expected an HTTP status"};
    std::string text = "{}";
    if (f.contains("body")) {
      const json::value& b = f.at("body");
      // A text is sent as it stands, which allows a reply that is not JSON; any other value is
      // written out as JSON.
      text = b.is_string() ? std::string(b.get_string()) : json::serialize(b);
    }
    // int_of() accepts no negative number, so -1 can only mean that the field was left out.
    int retry_after = f.contains("retry_after") ? int_of(f.at("retry_after"), "retry_after") : -1;
    std::string path;
    if (f.contains("path")) {
      const json::value& p = f.at("path");
      if (!p.is_string()) throw BadRequest{"path: expected a text such as \"/api/v3/exchangeInfo\""};
      path = std::string(p.get_string());
    }
    api_.fail_next(count, static_cast<unsigned>(status), std::move(text), retry_after, std::move(path));
  } else {
    // Also reached by a known name whose condition fails: "silent" without a bool, "rest_fail"
    // without an object, or "drop_rest" while no REST server is set.
    throw BadRequest{"unknown fault " + std::string(name)};
  }
  return ok();
}

HttpReply ControlApi::next_orders(const json::object& body) {
  OrderFate fate;
  std::string name = body.contains("fate") && body.at("fate").is_string()
                         ? std::string(body.at("fate").get_string())
                         : "";
  if (name != "hold" && name != "expire") throw BadRequest{"fate: expected \"hold\" or \"expire\""};
  fate.expire = name == "expire";
  fate.fill_fraction = fraction_of(body);
  // An expiring fate takes the price range reason by default; a hold that names a reason is
  // refused instead of having it ignored.
  if (fate.expire) fate.expiry_reason = reason_of(body, kPriceRangeExpiry);
  else if (body.contains("reason")) throw BadRequest{"reason: only an expiring fate has one"};
  int count = body.contains("count") ? int_of(body.at("count"), "count") : 1;
  market_.queue_fates(count, fate);
  return ok();
}

HttpReply ControlApi::advance_order(const json::object& body) {
  if (!body.contains("orderId") || !body.at("orderId").is_int64())
    throw BadRequest{"orderId: expected a number"};
  bool expire = false;
  if (body.contains("expire")) {
    if (!body.at("expire").is_bool()) throw BadRequest{"expire: expected true/false"};
    expire = body.at("expire").get_bool();
  }
  // Needed because reason_of() below runs whether or not the order expires and would accept the
  // reason without complaint.
  if (!expire && body.contains("reason")) throw BadRequest{"reason: only with \"expire\":true"};
  // fraction_of() and reason_of() are evaluated before the call is made, so when either throws,
  // the order has not moved.
  Outcome<Order> outcome = market_.advance_order(body.at("orderId").get_int64(), fraction_of(body), expire,
                                                 reason_of(body, ""), clock_.now_ms());
  // Whichever error the market gives, the client sees 400 with this one text.
  if (std::holds_alternative<ApiError>(outcome))
    throw BadRequest{"no open order with that orderId"};
  return ok(json::object{{"ok", true}, {"order", order_json(std::get<Order>(outcome))}});
}

}  // namespace sandbox
