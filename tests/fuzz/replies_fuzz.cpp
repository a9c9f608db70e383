// The exchange's reply bodies as the REST client reads them: every 2xx shape it parses
// and the error body of any other status. A parse that fails says so in the form its
// callers rely on, and an error's text stays one line of a bounded length, since it
// reaches the logs and the dashboard.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "exchange/replies.h"
#include "exchange/rest.h"

namespace {

template <class T>
void expect_parsed_or_named(const quolva::Result<T>& result) {
  if (!result.ok() && !result.error().text.starts_with("bad reply from /")) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  using namespace quolva::exchange;
  expect_parsed_or_named(parse_account(body));
  expect_parsed_or_named(parse_exchange_info(body));
  expect_parsed_or_named(parse_order_reply(body));
  expect_parsed_or_named(parse_my_trades(body));
  expect_parsed_or_named(parse_open_orders(body));
  expect_parsed_or_named(parse_order(body));
  expect_parsed_or_named(parse_cancel_reply(body));
  expect_parsed_or_named(parse_server_time(body));
  expect_parsed_or_named(parse_api_restrictions(body));
  if (const auto order = parse_order_reply(body); order.ok() && order.value().raw != body) std::abort();

  const quolva::Error error = error_from_reply(400, body, -1);
  // One line: no line feed or carriage return, however the body was made; and short
  // (an escaped character takes up to 6 bytes).
  if (error.text.find_first_of("\r\n") != std::string::npos) std::abort();
  if (error.text.size() > 64 + 6 * 512) std::abort();
  return 0;
}
