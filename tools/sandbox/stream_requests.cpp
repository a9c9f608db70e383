/*
 * Turns a handshake target or a live client message into a set of stream names and the text to
 * answer with, keeping no state between calls. check_target takes the names from the URL and
 * answer_request takes them from JSON; both put them through served_stream, which alone decides
 * whether a name is valid. Handshake names are lower-cased first, live ones are taken as sent.
 * answer_request edits the caller's Subscriptions in place, and every refusal it returns leaves
 * them unchanged.
 */
#include "stream_requests.h"

#include <boost/json.hpp>
#include <boost/url/parse.hpp>

#include <algorithm>
#include <cctype>

namespace sandbox {

namespace json = boost::json;

namespace {

// The exchange's limit on streams per connection.
constexpr size_t kMaxStreams = 1024;

std::string lower(std::string_view text) {
  std::string out(text);
  // The cast matters because names may hold UTF-8: std::tolower is undefined for a negative char
  // other than EOF.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// Splits at '/' and drops empty pieces, so leading, trailing and doubled slashes do no harm:
// "/a//b/" gives "a" and "b", and an empty list gives no names.
std::vector<std::string> split_names(std::string_view list) {
  std::vector<std::string> names;
  size_t start = 0;
  while (start <= list.size()) {
    size_t end = std::min(list.find('/', start), list.size());
    if (end > start) names.push_back(lower(list.substr(start, end - start)));
    start = end + 1;
  }
  return names;
}

// True for an empty list, which lets a client connect without streams and subscribe later;
// SUBSCRIBE has to test for emptiness itself.
bool all_served(const std::vector<std::string>& names, const std::set<std::string>& symbols) {
  return std::all_of(names.begin(), names.end(),
                     [&](const std::string& name) { return served_stream(name, symbols); });
}

// Handshake refusals send this object bare as the HTTP body, while refusal() nests it under
// "error" beside the id.
json::object error_json(int code, std::string msg) {
  return json::object{{"code", code}, {"msg", std::move(msg)}};
}

std::string reply(json::value id, json::value result) {
  return json::serialize(json::object{{"result", std::move(result)}, {"id", std::move(id)}});
}

std::string refusal(json::value id, int code, std::string msg) {
  return json::serialize(
      json::object{{"error", error_json(code, std::move(msg))}, {"id", std::move(id)}});
}

// Ids may be a 64-bit integer, a short alphanumeric text or null.
bool id_is_valid(const json::value& id) {
  // Boost.JSON parses an integer too large for int64 as uint64, and one too large for that as a
  // double, which is refused below.
  if (id.is_null() || id.is_int64() || id.is_uint64()) return true;
  if (!id.is_string()) return false;
  const json::string& text = id.get_string();
  return text.size() <= 36 && std::all_of(text.begin(), text.end(), [](char c) {
           return std::isalnum(static_cast<unsigned char>(c));
         });
}

}  // namespace

std::optional<DepthStream> served_stream(std::string_view name,
                                        const std::set<std::string>& symbols) {
  size_t at = name.find('@');
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view symbol = name.substr(0, at);
  std::string_view rest = name.substr(at + 1);
  // Refuses upper or mixed case in the symbol, then looks it up in upper case, the form `symbols`
  // holds.
  if (symbol != lower(symbol) || !symbols.contains(upper(symbol))) return std::nullopt;
  // Strips at most one speed, which the result does not keep: "btcusdt@depth5@100ms" leaves
  // "depth5" and gives BTCUSDT with 5 levels. Without the break, "depth5@1000ms@100ms" would lose
  // both suffixes and pass.
  for (std::string_view speed : {"@100ms", "@1000ms"}) {
    if (rest.ends_with(speed)) {
      rest.remove_suffix(speed.size());
      break;
    }
  }
  for (size_t levels : {5, 10, 20}) {
    if (rest == "depth" + std::to_string(levels)) return DepthStream{upper(symbol), levels};
  }
  return std::nullopt;
}

TargetVerdict check_target(std::string_view target, const std::set<std::string>& symbols) {
  TargetVerdict verdict;
  // Must come before the parse, which rejects raw non-ASCII bytes: they would then end in the 404
  // below instead of this 400.
  if (std::any_of(target.begin(), target.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; })) {
    verdict.refusal_status = 400;
    verdict.refusal_body = json::serialize(
        error_json(2, "Invalid request: percent-encode the non-ASCII characters of the URL"));
    return verdict;
  }
  auto url = boost::urls::parse_origin_form(target);
  // path() percent-decodes, so an encoded UTF-8 symbol can match. A target that fails to parse
  // becomes an empty path and gets the 404, so `url` holds a value wherever it is used below.
  std::string path = url ? std::string(url->path()) : "";
  if (path == "/ws" || path.starts_with("/ws/")) {
    // Skips the three characters of "/ws"; the slash that may follow only makes an empty piece,
    // which split_names drops.
    verdict.subscriptions.names = split_names(std::string_view(path).substr(3));
  } else if (path == "/stream" || path == "/stream/") {
    verdict.subscriptions.combined = true;
    auto params = url->params();
    if (auto it = params.find("streams"); it != params.end())
      verdict.subscriptions.names = split_names((*it).value);
  } else {
    verdict.refusal_status = 404;
    verdict.refusal_body = json::serialize(error_json(-1000, "Unknown path."));
    return verdict;
  }
  if (!all_served(verdict.subscriptions.names, symbols) ||
      verdict.subscriptions.names.size() > kMaxStreams) {
    verdict.refusal_status = 400;
    verdict.refusal_body = json::serialize(error_json(2, "Invalid request: invalid stream"));
  }
  return verdict;
}

std::string answer_request(std::string_view text, Subscriptions& subscriptions,
                           const std::set<std::string>& symbols) {
  boost::system::error_code ec;
  json::value message = json::parse(text, ec);
  if (ec) return refusal(nullptr, 3, "Invalid JSON: " + ec.message());
  if (!message.is_object()) return refusal(nullptr, 2, "Invalid request: expected an object");
  const json::object& request = message.get_object();
  // Read before the other fields so that later refusals can echo it. A missing id counts as null,
  // and an invalid one is answered with null.
  json::value id = request.contains("id") ? request.at("id") : json::value(nullptr);
  if (!id_is_valid(id))
    return refusal(nullptr, 2, "Invalid request: request ID must be an unsigned integer");
  if (!request.contains("method") || !request.at("method").is_string())
    return refusal(id, 2, "Invalid request: missing field `method`");
  std::string method(request.at("method").get_string());
  const json::value* params_value = request.if_contains("params");
  // Stays empty when params is missing or null; any other non-array is refused.
  json::array params;
  if (params_value && params_value->is_array()) params = params_value->get_array();
  else if (params_value && !params_value->is_null())
    return refusal(id, 2, "Invalid request: params must be a list");

  if (method == "SUBSCRIBE" || method == "UNSUBSCRIBE") {
    std::vector<std::string> names;
    for (const json::value& p : params) {
      if (!p.is_string()) return refusal(id, 2, "Invalid request: invalid stream");
      names.push_back(std::string(p.get_string()));
    }
    if (names.empty() || !all_served(names, symbols))
      return refusal(id, 2, "Invalid request: invalid stream");
    // Works on a copy so that a request over the limit changes nothing: with 1024 names held,
    // adding one new name makes 1025 and is refused whole.
    std::vector<std::string> next = subscriptions.names;
    for (const std::string& name : names) {
      // Searched afresh for each name, as the list changes during the loop. Subscribing to a held
      // name or unsubscribing from one not held is no error and changes nothing.
      auto found = std::find(next.begin(), next.end(), name);
      if (method == "SUBSCRIBE" && found == next.end()) next.push_back(name);
      if (method == "UNSUBSCRIBE" && found != next.end()) next.erase(found);
    }
    if (next.size() > kMaxStreams) return refusal(id, 2, "Invalid request: too many streams");
    subscriptions.names = std::move(next);
    return reply(id, nullptr);
  }
  if (method == "LIST_SUBSCRIPTIONS") {
    json::array names;
    for (const std::string& name : subscriptions.names) names.push_back(json::string(name));
    return reply(id, std::move(names));
  }
  if (method == "SET_PROPERTY" || method == "GET_PROPERTY") {
    if (params.empty() || !params[0].is_string())
      return refusal(id, 2, "Invalid request: property name must be a string");
    if (params[0].get_string() != "combined") return refusal(id, 0, "Unknown property");
    // Answered before the check for a second parameter, which only SET_PROPERTY needs.
    if (method == "GET_PROPERTY") return reply(id, subscriptions.combined);
    if (params.size() != 2 || !params[1].is_bool())
      return refusal(id, 1, "Invalid value type: expected Boolean");
    subscriptions.combined = params[1].get_bool();
    return reply(id, nullptr);
  }
  return refusal(id, 2,
                 "Invalid request: unknown variant `" + method +
                     "`, expected one of `SUBSCRIBE`, `UNSUBSCRIBE`, `LIST_SUBSCRIPTIONS`, "
                     "`SET_PROPERTY`, `GET_PROPERTY`");
}

}  // namespace sandbox
