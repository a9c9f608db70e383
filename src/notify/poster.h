// The HTTP POST a notification target needs, behind a small interface so the sender
// can be driven by a test double as well as by the real HTTP client.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/result.h"
#include "exchange/extra_roots.h"
#include "exchange/http_client.h"
#include "notify/formats.h"

namespace quolva::notify {

struct PostReply {
  int status = 0;
  std::string body;         // the first 4 KiB at most
  int retry_after_s = -1;   // a Retry-After header in seconds; -1 when absent
};

class Poster {
 public:
  virtual ~Poster() = default;
  // Posts `post` to `url` and returns the reply, whatever its status; an Error when
  // there was none (no connection, TLS refused, timed out, or `abandon` said true,
  // which it is asked about while the post waits). Its text never holds the URL.
  // Called from the sender's thread only.
  virtual Result<PostReply> post(const std::string& url, const Post& post, const std::function<bool()>& abandon) = 0;
};

// The time limits of a post: a service that accepts the connection and then says
// nothing holds the sender for at most this long.
inline exchange::HttpLimits post_limits() {
  exchange::HttpLimits limits;
  limits.connect_timeout_ms = 10000;
  limits.total_timeout_ms = 30000;
  return limits;
}

// Posts over the program's HTTP client: the peer verified against the system roots
// plus `roots` (the "tls_ca_file" bundle; may be null), no redirects (a hook's body
// goes where it was configured or nowhere), `limits` on every post. Each post opens
// its own connection; a later one to the same service resumes the TLS session.
std::unique_ptr<Poster> make_http_poster(std::shared_ptr<const exchange::ExtraRoots> roots,
                                         exchange::HttpLimits limits = post_limits());

}  // namespace quolva::notify
