#include "exchange/curl_transfer.h"

#include <mutex>
#include <string>

namespace quolva::exchange {

namespace {

// Runs as libcurl sets up each new TLS context. The extra roots go in beside the
// system's: CURLOPT_CAINFO would replace them.
CURLcode add_extra_roots(CURL*, void* ssl_context, void* roots) {
  static_cast<const ExtraRoots*>(roots)->add_to(static_cast<SSL_CTX*>(ssl_context));
  return CURLE_OK;
}

}  // namespace

void init_curl() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

void set_transfer_options(CURL* handle, const TransferLimits& limits, const ExtraRoots* roots,
                          TransferErrorText& error) {
  curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, error.text);
  curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
  // libcurl's default reads the whole bundle file into each TLS context; with a
  // hashed directory of the same roots, only the ones a verification needs are read.
  if (const std::string& dir = system_roots_dir(); !dir.empty()) {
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

const char* transfer_error_kind(CURLcode code) {
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      return "timeout";
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
      return "connect";
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
      return "tls";
    default:
      return "transfer";
  }
}

Error reply_too_large(std::string_view source, std::size_t limit_bytes) {
  return Error{"reply from " + std::string(source) + " larger than " + std::to_string(limit_bytes) + " bytes",
               kReplyTooLargeCode};
}

}  // namespace quolva::exchange
