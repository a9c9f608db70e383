#include "notify/poster.h"

#include <curl/curl.h>

namespace quolva::notify {

namespace {

constexpr std::size_t kReplyKept_bytes = 4096;

// libcurl asks about once a second, and at every progress: a non-zero answer ends
// the transfer.
int ask_abandon(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return (*static_cast<const std::function<bool()>*>(user))() ? 1 : 0;
}

size_t keep_head(char* data, size_t size, size_t count, void* user) {
  auto* body = static_cast<std::string*>(user);
  const std::size_t n = size * count;
  if (body->size() < kReplyKept_bytes) body->append(data, std::min(n, kReplyKept_bytes - body->size()));
  return n;
}

class CurlPoster final : public Poster {
 public:
  CurlPoster(std::shared_ptr<const exchange::ExtraRoots> roots, exchange::TransferLimits limits)
      : roots_(std::move(roots)), limits_(limits) {
    exchange::init_curl();
  }

  Result<PostReply> post(const std::string& url, const Post& post, const std::function<bool()>& abandon) override {
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> handle(curl_easy_init(), &curl_easy_cleanup);
    if (!handle) return Error{"curl_easy_init failed"};
    CURL* h = handle.get();
    exchange::TransferErrorText error_text;
    exchange::set_transfer_options(h, limits_, roots_.get(), error_text);
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, post.body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(post.body.size()));
    curl_slist* headers = nullptr;
    const std::string content_type = "Content-Type: " + post.content_type;
    headers = curl_slist_append(headers, content_type.c_str());
    headers = curl_slist_append(headers, "Expect:");  // no wait for a 100 Continue
    for (const std::string& header : post.headers) headers = curl_slist_append(headers, header.c_str());
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> header_list(headers, &curl_slist_free_all);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    PostReply reply;
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &keep_head);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &reply.body);

    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &ask_abandon);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &abandon);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);

    const CURLcode code = curl_easy_perform(h);
    if (code != CURLE_OK) return exchange::transfer_error(code, error_text);
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    reply.status = static_cast<int>(status);
    curl_off_t retry_after = -1;
    if (curl_easy_getinfo(h, CURLINFO_RETRY_AFTER, &retry_after) == CURLE_OK && retry_after > 0) {
      reply.retry_after_s = static_cast<int>(std::min<curl_off_t>(retry_after, 24 * 3600));
    }
    return reply;
  }

 private:
  const std::shared_ptr<const exchange::ExtraRoots> roots_;
  const exchange::TransferLimits limits_;
};

}  // namespace

std::unique_ptr<Poster> make_curl_poster(std::shared_ptr<const exchange::ExtraRoots> roots,
                                         exchange::TransferLimits limits) {
  return std::make_unique<CurlPoster>(std::move(roots), limits);
}

}  // namespace quolva::notify
