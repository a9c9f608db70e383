// What a stream client may ask for and the exchange's answers: the stream names
// the sandbox serves (<symbol>@depth<5|10|20>, optionally @100ms or @1000ms), the
// handshake targets (/ws/<name>/<name> for raw payloads, /stream?streams=<name>/
// <name> for wrapped ones) and the live SUBSCRIBE, UNSUBSCRIBE,
// LIST_SUBSCRIPTIONS, SET_PROPERTY and GET_PROPERTY messages. Pure functions.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace sandbox {

// One connection's choice of streams.
struct Subscriptions {
  std::vector<std::string> names;  // lower case, in the order subscribed
  bool combined = false;           // wrap payloads as {"stream":..,"data":..}
};

// The book a served name stands for.
struct DepthStream {
  std::string symbol;  // upper case, "BTCUSDT"
  size_t levels = 5;
};

// The depth stream `name` asks for, when `symbols` (upper case) has its symbol
// and the rest of the name is a partial-depth stream; nothing otherwise.
std::optional<DepthStream> served_stream(std::string_view name,
                                        const std::set<std::string>& symbols);

// The verdict on a handshake's target: accepted with its subscriptions, or
// refused with an HTTP status and a JSON body (404 for a path other than /ws
// and /stream, 400 for a stream name the sandbox does not serve or for non-ASCII
// bytes sent raw: a symbol in UTF-8 comes percent-encoded, as the exchange takes it).
struct TargetVerdict {
  unsigned refusal_status = 0;  // 0: accepted
  std::string refusal_body;
  Subscriptions subscriptions;
};
TargetVerdict check_target(std::string_view target, const std::set<std::string>& symbols);

// Answers one text message of a client, changing `subscriptions` as it asks;
// returns the reply to send ({"result":...,"id":...} or {"error":{...},"id":...}).
std::string answer_request(std::string_view text, Subscriptions& subscriptions,
                           const std::set<std::string>& symbols);

}  // namespace sandbox
