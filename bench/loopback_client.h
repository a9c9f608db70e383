// Plain requests to the sandbox exchange on loopback, made by the benchmark itself
// rather than through the exchange client it measures.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace bench {

// GET `target` from 127.0.0.1:port. Returns the body of a 200 reply; an empty text
// on any failure.
std::string http_get(int port, const std::string& target);

// Connects a websocket to ws://127.0.0.1:port`target` and keeps the texts of the
// first `count` messages as received. Returns fewer when the connection fails or
// `timeout` passes.
std::vector<std::string> record_messages(int port, const std::string& target, std::size_t count,
                                         std::chrono::milliseconds timeout);

}  // namespace bench
