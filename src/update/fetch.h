// HTTP(S) GETs of the update service: the version offer and the release files.
// The server's certificate chain and host name are always verified.
#pragma once

#include <string>

#include "base/result.h"

namespace quolva::update {

struct FetchOptions {
  std::string ca_file;          // PEM bundle trusted besides the system roots; empty: none
  bool use_proxy = true;        // the environment's proxy (HTTPS_PROXY, NO_PROXY, ...); false: direct
  long total_timeout_s = 30;    // the whole transfer, redirects included
  long stall_timeout_s = 0;     // no byte for this long ends the transfer; 0: only the total limit
  std::size_t max_bytes = 1 << 20;  // a longer body fails
};

// GETs `url` with no query, body or cookies of its own, following up to 10
// redirects (an https:// address is only redirected to https://). The status code
// is not looked at: any reply body counts. Fails with libcurl's text, "reply from
// <url> larger than N bytes" (code exchange::kReplyTooLargeCode), or "cannot use CA
// file ...". Any thread.
Result<std::string> fetch_text(const std::string& url, const FetchOptions& options);

// The same GET with the body written to `path`, created with `mode` (less the
// umask) or truncated. Fails as fetch_text does, or with the file error; the file
// may then hold part of the body.
Status fetch_to_file(const std::string& url, const std::string& path, int mode, const FetchOptions& options);

}  // namespace quolva::update
