// One HTTP/1.1 request and its reply over an open stream, for the test fixtures.
#pragma once

#include <cctype>
#include <map>
#include <string>

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "sandbox_process.h"

namespace testing_support {

// Sends the request and reads the reply (without a body for HEAD); header names come
// back in lower case.
// Throws on a transport failure, like Beast's own calls.
template <class Stream>
HttpResult http_round_trip(Stream& stream, const std::string& method, const std::string& target,
                           const std::string& body, const std::map<std::string, std::string>& headers) {
  namespace beast = boost::beast;
  namespace http = beast::http;
  http::request<http::string_body> req(http::string_to_verb(method), target, 11);
  req.set(http::field::host, "127.0.0.1");
  for (const auto& [name, value] : headers) req.set(name, value);
  req.body() = body;
  req.prepare_payload();
  http::write(stream, req);
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  // A reply to HEAD carries the headers a GET would get, Content-Length included, and
  // no body.
  parser.skip(req.method() == http::verb::head);
  http::read(stream, buffer, parser);
  const http::response<http::string_body>& res = parser.get();
  HttpResult result;
  result.status = static_cast<int>(res.result_int());
  result.body = res.body();
  for (const auto& field : res) {
    std::string name(field.name_string());
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    result.headers[name] = std::string(field.value());
  }
  return result;
}

}  // namespace testing_support
