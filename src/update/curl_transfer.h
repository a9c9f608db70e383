// The libcurl set-up of the update helper's transfers (the version check and the
// download): the certificate checks and extra roots every TLS connection of the
// program makes, time limits, and libcurl's error text. The daemon itself makes its
// calls with exchange::HttpClient and maps no libcurl.
#pragma once

#include <curl/curl.h>

#include "base/result.h"
#include "exchange/extra_roots.h"

namespace quolva::update {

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
void set_transfer_options(CURL* handle, const TransferLimits& limits, const exchange::ExtraRoots* roots,
                          TransferErrorText& error);

// The error of a transfer that ended with `code`: libcurl's message when it wrote
// one, else the text of the code ("Couldn't connect to server", ...).
Error transfer_error(CURLcode code, const TransferErrorText& error);

}  // namespace quolva::update
