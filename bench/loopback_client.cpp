/*
 * Fetches single replies over HTTPS with libcurl and over plain HTTP with Beast, and collects
 * websocket messages through a small asynchronous loop. The three functions share no state: each
 * call makes its own connection and blocks until it is done. Failures come back as an empty or
 * shorter result, so a caller cannot tell an empty 200 body from an error.
 */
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
#include <curl/curl.h>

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

std::string https_request(int port, const std::string& ca_file, const std::string& target,
                          const std::string* body) {
  CURL* curl = curl_easy_init();
  if (curl == nullptr) return {};
  const std::string url = "https://localhost:" + std::to_string(port) + target;
  std::string reply;
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_CAINFO, ca_file.c_str());
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 10L);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  // Setting the fields also turns the request into a POST. libcurl keeps only the pointer, so the
  // body must live until the transfer ends.
  if (body != nullptr) curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body->c_str());
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply);
  // The plus sign turns the lambda into the plain function pointer that a variadic call needs.
  // Returning less than was delivered would make libcurl abort the transfer.
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, +[](char* data, size_t size, size_t count, void* user) {
    static_cast<std::string*>(user)->append(data, size * count);
    return size * count;
  });
  long status = 0;
  if (curl_easy_perform(curl) == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  // The status stays 0 when the transfer fails, so a partly received reply is dropped.
  return status == 200 ? reply : std::string();
}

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
      // async_read appends to the buffer; without this, "ab" followed by "cd" would be kept as
      // "ab" and "abcd".
      buffer.clear();
      if (messages.size() < count) {
        ws.async_read(buffer, on_read);
        return;
      }
    }
    // Reached on the last message or on an error. A timer left pending would hold io.run() until
    // the timeout.
    deadline.cancel();
    beast::get_lowest_layer(ws).socket().close(ec);
  };
  try {
    beast::get_lowest_layer(ws).connect(loopback(port));
    ws.handshake("127.0.0.1:" + std::to_string(port), target);
    // The time starts after the handshake, so it covers the messages but not the connecting.
    deadline.expires_after(timeout);
    deadline.async_wait([&](beast::error_code ec) {
      // A cancelled timer arrives with an error and is ignored. On expiry, closing the socket
      // makes the pending read fail, which takes on_read to its end and lets io.run() return with
      // the messages so far.
      if (!ec) beast::get_lowest_layer(ws).socket().close(ec);
    });
    ws.async_read(buffer, on_read);
    io.run();
  } catch (const std::exception&) {
  }
  return messages;
}

}  // namespace bench
