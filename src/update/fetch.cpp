#include "update/fetch.h"

#include <fcntl.h>
#include <unistd.h>

#include <memory>
#include <mutex>

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "base/files.h"

namespace quolva::update {
namespace {

constexpr long kMaxRedirects = 10;
constexpr long kConnectTimeout_s = 15;

std::once_flag curl_global_once;

// Where a transfer's body goes: a text in memory or an open file.
struct Sink {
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
    if (sink->received > sink->max_bytes) {
      sink->too_large = true;
      return 0;  // ends the transfer
    }
    if (sink->text) {
      sink->text->append(data, n);
    } else if (auto written = write_all(sink->fd, std::string_view(data, n)); !written.ok()) {
      sink->write_error = written.error().text;
      return 0;
    }
    return n;
  }
};

// Adds the extra CA bundle to each new TLS context, beside the system roots
// (CURLOPT_CAINFO would replace them).
CURLcode add_extra_roots(CURL*, void* ssl_ctx, void* user) {
  const auto* ca_file = static_cast<const std::string*>(user);
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
  X509_STORE* extra = X509_STORE_new();
  CURLcode code = CURLE_SSL_CACERT_BADFILE;
  if (extra && X509_STORE_load_file(extra, ca_file->c_str()) == 1) {
    STACK_OF(X509)* certs = X509_STORE_get1_all_certs(extra);
    for (int i = 0; i < sk_X509_num(certs); ++i) X509_STORE_add_cert(store, sk_X509_value(certs, i));
    if (sk_X509_num(certs) > 0) code = CURLE_OK;
    sk_X509_pop_free(certs, X509_free);
  }
  X509_STORE_free(extra);
  ERR_clear_error();
  return code;
}

Status perform(const std::string& url, const FetchOptions& options, Sink& sink) {
  std::call_once(curl_global_once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> handle(curl_easy_init(), &curl_easy_cleanup);
  if (!handle) return Error{"curl_easy_init failed"};
  CURL* h = handle.get();
  char error_text[CURL_ERROR_SIZE] = "";
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // A release fetched over TLS must not be handed over to plain HTTP on the way.
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, url.starts_with("https:") ? "https" : "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, kMaxRedirects);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, kConnectTimeout_s);
  curl_easy_setopt(h, CURLOPT_TIMEOUT, options.total_timeout_s);
  if (options.stall_timeout_s > 0) {
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, options.stall_timeout_s);
  }
  // An empty proxy turns off the environment's proxy as well.
  if (!options.use_proxy) curl_easy_setopt(h, CURLOPT_PROXY, "");
  if (!options.ca_file.empty()) {
    curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, &add_extra_roots);
    curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, &options.ca_file);
  }
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Sink::write);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);

  const CURLcode code = curl_easy_perform(h);
  if (sink.too_large) return Error{url + ": reply larger than " + std::to_string(sink.max_bytes) + " bytes"};
  if (!sink.write_error.empty()) return Error{sink.write_error};
  if (code != CURLE_OK) return Error{error_text[0] != '\0' ? std::string(error_text) : curl_easy_strerror(code)};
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
  if (::close(fd.release()) != 0) return Error{system_error_text("close", path)};
  return ok_status();
}

}  // namespace quolva::update
