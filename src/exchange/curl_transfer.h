// The libcurl set-up that every outgoing HTTP(S) transfer of the program shares (the
// exchange's REST API, the update check and download): the same certificate checks
// and extra roots, the same kinds of time limit, the same form of error text.
#pragma once

#include <cstddef>
#include <string_view>

#include <curl/curl.h>

#include "base/result.h"
#include "exchange/extra_roots.h"

namespace quolva::exchange {

// Prepares libcurl for the process. Any thread, as often as wanted: the first call
// does the work, and every transfer's code calls it before its first handle.
void init_curl();

struct TransferLimits {
  long connect_timeout_ms = 10000;  // to have the connection (and TLS) up
  long stall_timeout_s = 0;         // no byte received for this long fails; 0: no such limit
  long total_timeout_s = 0;         // the whole transfer; 0: no limit
};

// libcurl's message of a failed transfer is written here.
struct TransferErrorText {
  char text[CURL_ERROR_SIZE] = "";
};

// Sets on `handle` the options every transfer shares: http and https only, no
// signals (the program has threads), the peer's certificate and host name verified
// against the system roots plus `roots` (may be null), `limits`, and `error` as the
// place of libcurl's message. `roots` and `error` must outlive the transfer.
void set_transfer_options(CURL* handle, const TransferLimits& limits, const ExtraRoots* roots,
                          TransferErrorText& error);

// The error of a transfer that ended with `code`: libcurl's message when it wrote
// one, else the text of the code ("Couldn't connect to server", ...).
Error transfer_error(CURLcode code, const TransferErrorText& error);
// The kind of a failed transfer as the metrics count it: "timeout", "connect", "tls"
// or "transfer".
const char* transfer_error_kind(CURLcode code);

// Error::code of a reply whose body was refused past its limit.
inline constexpr int kReplyTooLargeCode = 1;

// The error of a reply whose body was refused past `limit_bytes`:
// "reply from <source> larger than <limit> bytes", code kReplyTooLargeCode.
Error reply_too_large(std::string_view source, std::size_t limit_bytes);

}  // namespace quolva::exchange
