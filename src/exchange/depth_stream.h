// The combined partial-depth stream over a websocket (Boost.Beast).
#pragma once

#include <memory>

#include "exchange/client.h"

namespace quolva::exchange {

// Opens one connection to config.stream_url + combined_stream_path(subscriptions):
// wss:// with certificate and host-name verification and SNI, ws:// plain. Returns
// when the connection is open (or failed to open). See Client::open_depth_stream.
// The handlers run on the connection's own thread. From a handler, stop() and
// destroying the handle are allowed (the stop is taken on the spot); wait_done()
// is not, as it would wait for the very thread it runs on. Destroying a handle
// that was not stopped stops the connection first and waits for its thread.
Result<std::shared_ptr<DepthStream>> open_combined_stream(const ClientConfig& config,
                                                          const Subscriptions& subscriptions,
                                                          EventHandler on_event,
                                                          ErrorHandler on_error);

}  // namespace quolva::exchange
