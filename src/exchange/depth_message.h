// Turning one message of the combined depth stream into a DepthEvent.
#pragma once

#include <string>
#include <string_view>

#include "exchange/client.h"

namespace quolva::exchange {

enum class MessageKind {
  kEvent,     // a depth message: `event` is filled (bids or asks may be empty)
  kNotJson,   // not JSON: report through the error handler, the stream goes on
  kShutdown,  // the server's shutdown notice: the connection counts as failed
  kIgnored,   // JSON but no depth data (a subscription reply, say): skipped
};

// Parses `text`. For kEvent the symbol is the "stream" name up to '@' in upper case,
// the update id "lastUpdateId", bids and asks the [price, qty] text pairs in order.
// For kNotJson `error` holds the parser's message.
MessageKind parse_depth_message(std::string_view text, DepthEvent& event, std::string& error);

// The path of a combined stream: "/stream?streams=" and the names
// "<symbol lower case>@depth<level>" joined by "/".
std::string combined_stream_path(const Subscriptions& subscriptions);

}  // namespace quolva::exchange
