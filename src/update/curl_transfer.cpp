#include "update/curl_transfer.h"

#include <mutex>
#include <string>

namespace quolva::update {

namespace {

// Runs as libcurl sets up each new TLS context. The extra roots go in beside the
// system's: CURLOPT_CAINFO would replace them.
CURLcode add_extra_roots(CURL*, void* ssl_context, void* roots) {
  static_cast<const exchange::ExtraRoots*>(roots)->add_to(static_cast<SSL_CTX*>(ssl_context));
  return CURLE_OK;
}

}  // namespace

void init_curl() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

void set_transfer_options(CURL* handle, const TransferLimits& limits, const exchange::ExtraRoots* roots,
                          TransferErrorText& error) {
  curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, error.text);
  curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
  // libcurl's default reads the whole bundle file into each TLS context; with a
  // hashed directory of the same roots, only the ones a verification needs are read.
  if (const std::string& dir = exchange::system_roots_dir(); !dir.empty()) {
    curl_easy_setopt(handle, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(handle, CURLOPT_CAPATH, dir.c_str());
  }
  if (roots) {
    curl_easy_setopt(handle, CURLOPT_SSL_CTX_FUNCTION, &add_extra_roots);
    curl_easy_setopt(handle, CURLOPT_SSL_CTX_DATA, const_cast<void*>(static_cast<const void*>(roots)));
  }
  curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, limits.connect_timeout_ms);
  if (limits.stall_timeout_s > 0) {
    curl_easy_setopt(handle, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(handle, CURLOPT_LOW_SPEED_TIME, limits.stall_timeout_s);
  }
  if (limits.total_timeout_s > 0) curl_easy_setopt(handle, CURLOPT_TIMEOUT, limits.total_timeout_s);
}

Error transfer_error(CURLcode code, const TransferErrorText& error) {
  return Error{error.text[0] != '\0' ? std::string(error.text) : curl_easy_strerror(code)};
}

}  // namespace quolva::update
