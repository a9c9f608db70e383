#include "loopback_client.h"

#include <exception>
#include <functional>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

namespace bench {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

tcp::endpoint loopback(int port) {
  return {asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)};
}

}  // namespace

std::string http_get(int port, const std::string& target) {
  try {
    asio::io_context io;
    beast::tcp_stream stream(io);
    stream.connect(loopback(port));
    http::request<http::empty_body> request(http::verb::get, target, 11);
    request.set(http::field::host, "127.0.0.1");
    http::write(stream, request);
    beast::flat_buffer buffer;
    http::response<http::string_body> response;
    http::read(stream, buffer, response);
    if (response.result() != http::status::ok) return {};
    return response.body();
  } catch (const std::exception&) {
    return {};
  }
}

std::vector<std::string> record_messages(int port, const std::string& target, std::size_t count,
                                         std::chrono::milliseconds timeout) {
  std::vector<std::string> messages;
  messages.reserve(count);
  asio::io_context io;
  websocket::stream<beast::tcp_stream> ws(io);
  beast::flat_buffer buffer;
  asio::steady_timer deadline(io);
  // The read re-arms itself until enough messages came; the deadline ends it early
  // by closing the socket.
  std::function<void(beast::error_code, std::size_t)> on_read = [&](beast::error_code ec,
                                                                    std::size_t) {
    if (!ec) {
      const auto data = buffer.cdata();
      messages.emplace_back(static_cast<const char*>(data.data()), data.size());
      buffer.clear();
      if (messages.size() < count) {
        ws.async_read(buffer, on_read);
        return;
      }
    }
    deadline.cancel();
    beast::get_lowest_layer(ws).socket().close(ec);
  };
  try {
    beast::get_lowest_layer(ws).connect(loopback(port));
    ws.handshake("127.0.0.1:" + std::to_string(port), target);
    deadline.expires_after(timeout);
    deadline.async_wait([&](beast::error_code ec) {
      if (!ec) beast::get_lowest_layer(ws).socket().close(ec);
    });
    ws.async_read(buffer, on_read);
    io.run();
  } catch (const std::exception&) {
  }
  return messages;
}

}  // namespace bench
