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

// One request to https://localhost:port`target`, trusting `ca_file` (POST when
// `body` is given, as JSON). Returns the body of a 200 reply; an empty text on any
// failure. Each call is a new connection and a full TLS handshake.
std::string https_request(int port, const std::string& ca_file, const std::string& target,
                          const std::string* body = nullptr);

// Connects a websocket to ws://127.0.0.1:port`target` and keeps the texts of the
// first `count` messages as received. Returns fewer when the connection fails or
// `timeout` passes.
std::vector<std::string> record_messages(int port, const std::string& target, std::size_t count,
                                         std::chrono::milliseconds timeout);

}  // namespace bench
