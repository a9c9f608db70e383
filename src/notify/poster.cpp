/*
 * Carries out a notification post with the program's HTTP client. The factory hands out the
 * implementation as a Poster, which turns each Post into a request and reduces the answer to the
 * status, body and wait that the sender needs.
 */
#include "notify/poster.h"

namespace quolva::notify {

namespace {

constexpr std::size_t kReplyKept_bytes = 4096;
// Longer waits asked for by a service are cut to this.
constexpr int kLongestRetryAfter_s = 24 * 3600;

class HttpPoster final : public Poster {
 public:
  HttpPoster(std::shared_ptr<const exchange::ExtraRoots> roots, exchange::HttpLimits limits)
      : client_(settings(limits), std::move(roots)) {}

  Result<PostReply> post(const std::string& url, const Post& post, const std::function<bool()>& abandon) override {
    exchange::HttpRequest request;
    request.method = "POST";
    request.url = url;
    request.headers.push_back("Content-Type: " + post.content_type);
    // Appended after Content-Type; this is how the ntfy format's Title and Tags reach the service.
    request.headers.insert(request.headers.end(), post.headers.begin(), post.headers.end());
    request.body = post.body;
    auto reply = client_.perform(request, abandon);
    if (!reply.ok()) return Error{reply.error().text};
    PostReply out;
    out.status = reply.value().status;
    out.body = std::move(reply.value().body);
    // A zero or negative value leaves the default of -1, which reads as no wait given. 172800
    // seconds would be cut to 86400.
    if (reply.value().retry_after_s > 0) out.retry_after_s = std::min(reply.value().retry_after_s, kLongestRetryAfter_s);
    return out;
  }

 private:
  // Static because it runs in the constructor's initializer list, before `client_` exists.
  static exchange::HttpClientSettings settings(exchange::HttpLimits limits) {
    exchange::HttpClientSettings s;
    s.limits = limits;
    s.reply_limit_bytes = kReplyKept_bytes;
    s.cut_long_replies = true;
    // Posts are rare: a warm connection would mostly wait for the service to close it.
    s.max_idle_connections = 0;
    return s;
  }

  exchange::HttpClient client_;
};

}  // namespace

std::unique_ptr<Poster> make_http_poster(std::shared_ptr<const exchange::ExtraRoots> roots,
                                         exchange::HttpLimits limits) {
  return std::make_unique<HttpPoster>(std::move(roots), limits);
}

}  // namespace quolva::notify
