/*
 * Turns HTTP requests on the control paths into calls on the market, the exchange API and the
 * stream server. handle() picks the action by method and path; for a POST it parses the body once
 * and passes the object to the matching private method. Those methods check their fields through
 * the small readers at the top, which throw BadRequest at the first bad one, and handle() turns
 * that into a 400 reply. No state is kept here beyond the pointers and references to the objects
 * acted on.
 */
#include "control_api.h"

#include <boost/json.hpp>

#include <iostream>

#include "base/clock.h"
#include "decimal.h"
#include "replies.h"

namespace sandbox {

namespace json = boost::json;
namespace http = boost::beast::http;

namespace {

// Thrown only inside this file for a bad request body; caught in handle().
struct BadRequest {
  // Goes back to the caller as the "error" text of the 400 reply, so it should name the field at
  // fault.
  std::string what;
};

// Without an argument the body is {"ok":true}; the GET listings and advance_order pass their own.
HttpReply ok(json::value body = json::object{{"ok", true}}) {
  return HttpReply{200, json::serialize(body)};
}

// An absent key gives an empty list, so a depth body with only "bids" makes a book without asks.
// One bad pair refuses the whole list.
std::vector<Level> levels_of(const json::object& body, const char* key) {
  std::vector<Level> levels;
  if (!body.contains(key)) return levels;
  if (!body.at(key).is_array()) throw BadRequest{std::string(key) + ": expected a list"};
  for (const json::value& v : body.at(key).get_array()) {
    const json::array* pair = v.if_array();
    if (!pair || pair->size() != 2 || !(*pair)[0].is_string() || !(*pair)[1].is_string())
      throw BadRequest{std::string(key) + ": expected [\"price\",\"quantity\"] pairs"};
    // Prices and quantities must come as texts, since they are parsed straight into fixed-point
    // units and never pass through a floating-point number.
    auto price = parse_units((*pair)[0].get_string());
    auto qty = parse_units((*pair)[1].get_string());
    if (!price || !qty) throw BadRequest{std::string(key) + ": bad decimal"};
    levels.push_back({*price, *qty});
  }
  return levels;
}

// Checks only that the field is there and is a text; whether the symbol exists is decided by the
// market call that follows.
std::string symbol_of(const json::object& body) {
  if (!body.contains("symbol") || !body.at("symbol").is_string())
    throw BadRequest{"symbol: expected a text"};
  return std::string(body.at("symbol").get_string());
}

// The upper limit of 1000000000 keeps the cast within a 32-bit int. A number such as 2.5 is held
// as a double by the JSON parser and is refused here.
int int_of(const json::value& v, const char* name) {
  if (!v.is_int64() || v.get_int64() < 0 || v.get_int64() > 1000000000)
    throw BadRequest{std::string(name) + ": expected a whole number >= 0"};
  return static_cast<int>(v.get_int64());
}

// A share of an order as a decimal text from "0" to "1", in units.
int64_t fraction_of(const json::object& body) {
  if (!body.contains("fill")) return 0;
  const json::value& v = body.at("fill");
  // Stays empty when "fill" is not a text, so a bare number such as 0.5 gets the same refusal as a
  // text that does not parse.
  std::optional<int64_t> units;
  if (v.is_string()) units = parse_units(v.get_string());
  if (!units || *units > kUnitsPerOne) throw BadRequest{"fill: expected a share such as \"0.5\""};
  return *units;
}

}  // namespace

HttpReply ControlApi::handle(const HttpRequest& request) {
  // This is the target as sent, query included, so "/sandbox/orders?x=1" matches none of the paths
  // below and gets a 404.
  const std::string path(request.target());
  HttpReply reply;
  try {
    if (request.method() == http::verb::get && path == "/sandbox/orders") {
      reply = ok(market_.order_log());
    } else if (request.method() == http::verb::get && path == "/sandbox/streams") {
      reply = ok(streams_.describe());
    } else if (request.method() == http::verb::get && path == "/sandbox/tls") {
      if (!tls_) throw BadRequest{"the sandbox serves plain HTTP; start it with --tls"};
      reply = ok(tls_->describe());
    } else if (request.method() == http::verb::post) {
      boost::system::error_code ec;
      json::value body = json::parse(request.body(), ec);
      // The body is checked before the path, so a POST to an unknown path with a bad body is
      // answered 400, not 404.
      if (ec || !body.is_object()) throw BadRequest{"the body must be a JSON object"};
      const json::object& o = body.get_object();
      if (path == "/sandbox/depth") reply = set_depth(o);
      else if (path == "/sandbox/walk") reply = set_walk(o);
      else if (path == "/sandbox/balances") reply = set_balances(o);
      else if (path == "/sandbox/fault") reply = fault(o);
      else if (path == "/sandbox/next_orders") reply = next_orders(o);
      else if (path == "/sandbox/order") reply = advance_order(o);
      else if (path == "/sandbox/api_restrictions") {
        api_.set_restrictions(o);
        reply = ok();
      }
      else reply = HttpReply{404, R"({"error":"unknown control path"})"};
    } else {
      reply = HttpReply{404, R"({"error":"unknown control path"})"};
    }
  } catch (const BadRequest& bad) {
    reply = HttpReply{400, json::serialize(json::object{{"error", bad.what}})};
  }
  // Logged after the catch block so that refused requests show up too, with their final status;
  // the body is cut to 100 bytes.
  std::cerr << "sandbox: control " << request.method_string() << " " << path << " "
            << request.body().substr(0, 100) << " -> " << reply.status << "\n";
  return reply;
}

HttpReply ControlApi::set_depth(const json::object& body) {
  std::string symbol = symbol_of(body);
  Book book{levels_of(body, "bids"), levels_of(body, "asks")};
  // The new book goes into the market first and only a successful update is published, so an
  // unknown symbol sends nothing to the streams.
  auto update = market_.set_book(symbol, std::move(book));
  if (!update) throw BadRequest{"unknown symbol " + symbol};
  streams_.publish(*update);
  return ok();
}

HttpReply ControlApi::set_walk(const json::object& body) {
  std::string symbol = symbol_of(body);
  if (!body.contains("on") || !body.at("on").is_bool()) throw BadRequest{"on: expected true/false"};
  if (!market_.set_walk(symbol, body.at("on").get_bool()))
    throw BadRequest{"unknown symbol " + symbol};
  return ok();
}

HttpReply ControlApi::set_balances(const json::object& body) {
  // Amounts are collected here first and handed over in one call, so a bad amount anywhere in the
  // body leaves the balances untouched.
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
  // Also makes the dereference of begin() below valid, as an empty object has no first entry.
  if (body.size() != 1) throw BadRequest{"give exactly one fault"};
  const auto& [name, value] = *body.begin();
  // Some branches also test the value's type or that a REST server is set. When that test fails,
  // the chain runs on to the "unknown fault" reply, as for "silent" with a text value.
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
    if (status < 100 || status > 599) throw BadRequest{"status: expected an HTTP status"};
    std::string text = "{}";
    if (f.contains("body")) {
      const json::value& b = f.at("body");
      // A text is sent as it stands, which allows replies that are not JSON; another kind of value
      // is written out as JSON.
      text = b.is_string() ? std::string(b.get_string()) : json::serialize(b);
    }
    // -1 stands for "not given". It cannot come from a body, because int_of refuses negative
    // numbers.
    int retry_after = f.contains("retry_after") ? int_of(f.at("retry_after"), "retry_after") : -1;
    std::string path;
    if (f.contains("path")) {
      const json::value& p = f.at("path");
      if (!p.is_string()) throw BadRequest{"path: expected a text such as \"/api/v3/exchangeInfo\""};
      path = std::string(p.get_string());
    }
    api_.fail_next(count, static_cast<unsigned>(status), std::move(text), retry_after, std::move(path));
  } else {
    throw BadRequest{"unknown fault " + std::string(name)};
  }
  return ok();
}

HttpReply ControlApi::next_orders(const json::object& body) {
  OrderFate fate;
  // A missing or non-text "fate" becomes an empty name, which the check below refuses.
  std::string name = body.contains("fate") && body.at("fate").is_string()
                         ? std::string(body.at("fate").get_string())
                         : "";
  if (name != "hold" && name != "expire") throw BadRequest{"fate: expected \"hold\" or \"expire\""};
  fate.expire = name == "expire";
  fate.fill_fraction = fraction_of(body);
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
  // Without "fill" the share is 0, so {"orderId":7,"expire":true} passes a share of 0 together
  // with the expiry.
  Outcome<Order> outcome =
      market_.advance_order(body.at("orderId").get_int64(), fraction_of(body), expire, quolva::wall_clock_ms());
  if (std::holds_alternative<ApiError>(outcome))
    throw BadRequest{"no open order with that orderId"};
  return ok(json::object{{"ok", true}, {"order", order_json(std::get<Order>(outcome))}});
}

}  // namespace sandbox
