/*
 * Both public functions run the same libcurl GET through perform and differ only in the Sink they
 * pass, which appends the body to a string or writes it to an open descriptor. libcurl hands the
 * body over block by block, and a sink that refuses a block notes the reason in itself. perform
 * looks at those notes before libcurl's result code, so the caller gets the actual cause. The
 * handle, sink and error text live for one call.
 */
#include "update/fetch.h"

#include <fcntl.h>
#include <unistd.h>

#include <memory>

#include <curl/curl.h>

#include "base/files.h"
#include "exchange/http_client.h"
#include "update/curl_transfer.h"

namespace quolva::update {
namespace {

constexpr long kMaxRedirects = 10;
constexpr long kConnectTimeout_ms = 15000;

// Where a transfer's body goes: a text in memory or an open file.
struct Sink {
  // When set, this takes the body and fd is not used.
  std::string* text = nullptr;
  int fd = -1;
  std::size_t max_bytes = 0;
  std::size_t received = 0;
  bool too_large = false;
  std::string write_error;

  static size_t write(char* data, size_t size, size_t count, void* user) {
    auto* sink = static_cast<Sink*>(user);
    const std::size_t n = size * count;
    sink->received += n;
    // Counted before storing, so the block that crosses the limit is dropped whole: with a limit
    // of 10 and two blocks of 6, received becomes 12 and 6 bytes stay stored. Exactly 10 bytes
    // pass.
    if (sink->received > sink->max_bytes) {
      sink->too_large = true;
      return 0;  // ends the transfer
    }
    if (sink->text) {
      sink->text->append(data, n);
    } else if (auto written = write_all(sink->fd, std::string_view(data, n)); !written.ok()) {
      sink->write_error = written.error().text;
      // Any count other than n makes libcurl end the transfer.
      return 0;
    }
    return n;
  }
};

Status perform(const std::string& url, const FetchOptions& options, Sink& sink) {
  init_curl();
  // Read at each fetch: a fetch is rare, and a CA file mended meanwhile counts.
  std::shared_ptr<const exchange::ExtraRoots> roots;
  if (!options.ca_file.empty()) {
    auto loaded = exchange::ExtraRoots::load(options.ca_file);
    if (!loaded.ok()) return loaded.error();
    // The transfer keeps only a raw pointer to the roots; declared before the handle, they are
    // destroyed after it.
    roots = std::move(loaded).value();
  }
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> handle(curl_easy_init(), &curl_easy_cleanup);
  if (!handle) return Error{"curl_easy_init failed"};
  CURL* h = handle.get();
  TransferErrorText error_text;
  TransferLimits limits;
  limits.connect_timeout_ms = kConnectTimeout_ms;
  limits.stall_timeout_s = options.stall_timeout_s;
  limits.total_timeout_s = options.total_timeout_s;
  set_transfer_options(h, limits, roots.get(), error_text);
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  // A release fetched over TLS must not be handed over to plain HTTP on the way.
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, url.starts_with("https:") ? "https" : "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, kMaxRedirects);
  // An empty proxy turns off the environment's proxy as well.
  if (!options.use_proxy) curl_easy_setopt(h, CURLOPT_PROXY, "");
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Sink::write);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);

  const CURLcode code = curl_easy_perform(h);
  // A refused block also makes code CURLE_WRITE_ERROR, whose general text would hide the reason,
  // so the sink is asked first.
  if (sink.too_large) return exchange::reply_too_large(url, sink.max_bytes);
  if (!sink.write_error.empty()) return Error{sink.write_error};
  if (code != CURLE_OK) return transfer_error(code, error_text);
  return ok_status();
}

}  // namespace

Result<std::string> fetch_text(const std::string& url, const FetchOptions& options) {
  std::string body;
  Sink sink;
  sink.text = &body;
  sink.max_bytes = options.max_bytes;
  if (auto done = perform(url, options, sink); !done.ok()) return done.error();
  return body;
}

Status fetch_to_file(const std::string& url, const std::string& path, int mode, const FetchOptions& options) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (!fd.valid()) return Error{system_error_text("open", path)};
  Sink sink;
  sink.fd = fd.get();
  sink.max_bytes = options.max_bytes;
  if (auto done = perform(url, options, sink); !done.ok()) return done;
  // Closed by hand because a write error may surface only here; release() keeps the destructor
  // from closing the descriptor again.
  if (::close(fd.release()) != 0) return Error{system_error_text("close", path)};
  return ok_status();
}

}  // namespace quolva::update
