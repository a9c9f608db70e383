// Turning one message of the combined depth stream into a DepthEvent.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"
#include "exchange/client.h"

namespace quolva::exchange {

enum class MessageKind {
  kEvent,     // a depth message: DepthDecoder::event() holds it (bids or asks may be empty)
  kShutdown,  // the server's shutdown notice: the connection counts as failed
  kIgnored,   // JSON but no depth data (a subscription reply, say): skipped
};

// Decodes the messages of one connection into one event that it reuses, so that once
// the event has grown to the book's size a message costs no allocation. One thread
// at a time.
class DepthDecoder {
 public:
  // Decodes `text`. For kEvent, event() then holds the symbol (the "stream" name up
  // to '@' in upper case), the update id ("lastUpdateId") and the bids and asks (the
  // [price, qty] text pairs in order) until the next call. Fails with the parser's
  // message for text that is not JSON, and with a text naming the list for a depth
  // message whose bids or asks are not lists of [price, qty] text pairs: the stream
  // reports either and goes on.
  Result<MessageKind> decode(std::string_view text);

  const DepthEvent& event() const { return event_; }

 private:
  DepthEvent event_;
};

// The path of a combined stream: "/stream?streams=" and the names
// "<symbol lower case>@depth<level>" joined by "/"; the bytes of a name beyond ASCII
// percent-encoded ("%E8%BF%99...usdt@depth5").
std::string combined_stream_path(const Subscriptions& subscriptions);

}  // namespace quolva::exchange
