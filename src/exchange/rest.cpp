#include "exchange/rest.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>

#include <boost/json.hpp>
#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>
#include <curl/curl.h>
#include <openssl/evp.h>
#include <openssl/err.h>
#include <openssl/hmac.h>
#include <openssl/pem.h>

#include "base/clock.h"
#include "base/mutex.h"
#include "exchange/curl_transfer.h"
#include "exchange/replies.h"

namespace quolva::exchange {
namespace {

constexpr std::size_t kErrorBody_bytes = 200;
// The full exchangeInfo is a few megabytes; anything far beyond is not a reply we
// can use, and the box has little memory.
constexpr std::size_t kMaxReply_bytes = std::size_t(64) << 20;
// Enough for the threads that call at the same time; more handles are closed after use.
constexpr std::size_t kMaxIdleHandles = 4;

std::string percent_encode(std::string_view value) {
  return boost::urls::encode(value, boost::urls::unreserved_chars);
}

std::string join_query(const QueryParams& params) {
  std::string query;
  for (const auto& [key, value] : params) {
    if (!query.empty()) query += '&';
    query += key;
    query += '=';
    query += percent_encode(value);
  }
  return query;
}

// Seconds of a Retry-After header; -1 when absent or not a plain number (the HTTP
// date form is not used by the exchange).
int retry_after_of(CURL* handle) {
  curl_header* header = nullptr;
  if (curl_easy_header(handle, "Retry-After", 0, CURLH_HEADER, -1, &header) != CURLHE_OK) {
    return -1;
  }
  std::string_view value = header->value;
  if (value.empty() || value.size() > 9 ||
      !std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return -1;
  }
  return std::stoi(std::string(value));
}

enum class Method { kGet, kPost, kDelete };

struct Reply {
  int status = 0;
  std::string body;
};

// Collects the body, refusing one that grows past kMaxReply_bytes.
struct BodySink {
  std::string body;
  bool too_large = false;

  static size_t write(char* data, size_t size, size_t count, void* user) {
    auto* sink = static_cast<BodySink*>(user);
    const size_t bytes = size * count;
    if (sink->body.size() + bytes > kMaxReply_bytes) {
      sink->too_large = true;
      return 0;
    }
    sink->body.append(data, bytes);
    return bytes;
  }
};

// A parsed reply's error gets the status of the reply it came from.
template <class T>
Result<T> with_status(Result<T> result, const Reply& reply) {
  if (!result.ok()) {
    Error error = result.error();
    error.http_status = reply.status;
    return error;
  }
  return result;
}

}  // namespace

std::string hmac_sha256_hex(std::string_view secret, std::string_view payload) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_len = 0;
  HMAC(EVP_sha256(), secret.data(), int(secret.size()),
       reinterpret_cast<const unsigned char*>(payload.data()), payload.size(), digest,
       &digest_len);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(digest_len * 2);
  for (unsigned int i = 0; i < digest_len; ++i) {
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 0xf];
  }
  return hex;
}

namespace {

class HmacSigner final : public RequestSigner {
 public:
  explicit HmacSigner(std::string secret) : secret_(std::move(secret)) {}
  std::string sign(std::string_view payload) const override { return hmac_sha256_hex(secret_, payload); }

 private:
  const std::string secret_;
};

struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

// Ed25519 signs the message itself (no digest); RSA signs its SHA-256 with PKCS#1 v1.5
// padding, OpenSSL's default for an RSA key.
class PrivateKeySigner final : public RequestSigner {
 public:
  explicit PrivateKeySigner(std::unique_ptr<EVP_PKEY, PkeyFree> key) : key_(std::move(key)) {
    is_ed25519_ = EVP_PKEY_is_a(key_.get(), "ED25519") == 1;
  }

  std::string sign(std::string_view payload) const override {
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
    std::size_t length = 0;
    std::string raw;
    const auto* data = reinterpret_cast<const unsigned char*>(payload.data());
    if (ctx && EVP_DigestSignInit(ctx.get(), nullptr, is_ed25519_ ? nullptr : EVP_sha256(), nullptr,
                                  key_.get()) == 1 &&
        EVP_DigestSign(ctx.get(), nullptr, &length, data, payload.size()) == 1) {
      raw.resize(length);
      if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(raw.data()), &length, data,
                         payload.size()) == 1) {
        raw.resize(length);
      } else {
        raw.clear();
      }
    }
    ERR_clear_error();
    // An empty signature makes the exchange refuse the request with its own error.
    if (raw.empty()) return {};
    std::string base64(4 * ((raw.size() + 2) / 3), '\0');
    const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(base64.data()),
                                        reinterpret_cast<const unsigned char*>(raw.data()), int(raw.size()));
    base64.resize(std::size_t(std::max(written, 0)));
    return base64;
  }

 private:
  std::unique_ptr<EVP_PKEY, PkeyFree> key_;
  bool is_ed25519_ = false;
};

std::string openssl_reason() {
  const unsigned long code = ERR_peek_last_error();
  ERR_clear_error();
  if (code == 0) return "no PEM private key in it";
  const char* reason = ERR_reason_error_string(code);
  return reason ? reason : "unreadable key";
}

}  // namespace

std::shared_ptr<const RequestSigner> RequestSigner::hmac(std::string secret) {
  return std::make_shared<HmacSigner>(std::move(secret));
}

Result<std::shared_ptr<const RequestSigner>> RequestSigner::from_private_key_file(const std::string& path) {
  const std::string prefix = "cannot use the API private key file " + path + ": ";
  std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(path.c_str(), "rb"), &std::fclose);
  if (!file) return Error{prefix + std::strerror(errno)};
  ERR_clear_error();
  std::unique_ptr<EVP_PKEY, PkeyFree> key(PEM_read_PrivateKey(file.get(), nullptr, nullptr, nullptr));
  if (!key) return Error{prefix + openssl_reason()};
  if (EVP_PKEY_is_a(key.get(), "ED25519") != 1 && EVP_PKEY_is_a(key.get(), "RSA") != 1) {
    const char* type = EVP_PKEY_get0_type_name(key.get());
    return Error{prefix + "the key is " + (type ? type : "of another kind") + ", not Ed25519 or RSA"};
  }
  return std::shared_ptr<const RequestSigner>(std::make_shared<PrivateKeySigner>(std::move(key)));
}

std::string signed_query(const QueryParams& params, const RequestSigner& signer,
                         int64_t timestamp_ms, int recv_window_ms) {
  QueryParams all = params;
  all.emplace_back("recvWindow", std::to_string(recv_window_ms));
  all.emplace_back("timestamp", std::to_string(timestamp_ms));
  std::string query = join_query(all);
  const std::string signature = signer.sign(query);
  query += "&signature=";
  query += percent_encode(signature);
  return query;
}

std::string signed_query(const QueryParams& params, std::string_view secret,
                         int64_t timestamp_ms, int recv_window_ms) {
  return signed_query(params, HmacSigner(std::string(secret)), timestamp_ms, recv_window_ms);
}

Error error_from_reply(int status, std::string_view body, int retry_after_s) {
  Error error;
  error.http_status = status;
  error.retry_after_s = retry_after_s;

  boost::system::error_code ec;
  const boost::json::value parsed = boost::json::parse(body, ec);
  const boost::json::object* object = ec ? nullptr : parsed.if_object();
  const boost::json::value* code = object ? object->if_contains("code") : nullptr;
  const boost::json::value* msg = object ? object->if_contains("msg") : nullptr;
  if (code && code->is_int64() && msg && msg->is_string() &&
      code->get_int64() >= std::numeric_limits<int>::min() &&
      code->get_int64() <= std::numeric_limits<int>::max()) {
    error.code = int(code->get_int64());
    error.text = "<APIError> code=" + std::to_string(error.code) +
                 ", msg=" + std::string(msg->get_string());
    return error;
  }
  error.text = "HTTP " + std::to_string(status);
  if (!body.empty()) error.text += ": " + body_excerpt(body, kErrorBody_bytes);
  return error;
}

struct RestApi::Impl {
  explicit Impl(const ClientConfig& config);
  ~Impl();

  // One HTTP exchange. A 2xx reply is returned as it is; any other status becomes
  // error_from_reply, a transport failure libcurl's text.
  Result<Reply> perform(Method method, std::string_view path, const std::string& query,
                        bool with_api_key);
  // A signed request of `params`, stamped with the local clock plus `offset_ms`.
  Result<Reply> perform_signed(Method method, std::string_view path, const QueryParams& params,
                               int64_t offset_ms);

  CURL* take_handle();
  void give_back(CURL* handle);

  static void lock_share(CURL*, curl_lock_data data, curl_lock_access, void* user) NO_THREAD_SAFETY_ANALYSIS;
  static void unlock_share(CURL*, curl_lock_data data, void* user) NO_THREAD_SAFETY_ANALYSIS;

  // Constant after construction.
  const ClientConfig config;
  std::string base_url;  // api_url without a trailing '/'
  TransferLimits limits;
  std::shared_ptr<const ExtraRoots> extra_roots;  // of config.ca_file; null without one
  std::string ca_error;                           // why config.ca_file could not be used
  std::shared_ptr<const RequestSigner> signer;    // null when key_error is set
  std::string key_error;  // why config.api_private_key_file could not be used
  CURLSH* share = nullptr;

  // One lock per kind of shared data, as libcurl asks; index: curl_lock_data. libcurl
  // takes and releases them through lock_share and unlock_share, out of sight of the
  // analysis; what they guard lives inside libcurl.
  std::array<Mutex, CURL_LOCK_DATA_LAST> share_locks;

  Mutex idle_mutex;
  std::vector<CURL*> idle_handles GUARDED_BY(idle_mutex);

  RestFigures figures;
};

RestApi::Impl::Impl(const ClientConfig& cfg) : config(cfg), base_url(cfg.api_url) {
  init_curl();
  while (!base_url.empty() && base_url.back() == '/') base_url.pop_back();
  limits.connect_timeout_ms = config.connect_timeout_ms;
  limits.stall_timeout_s = std::max(1, config.stall_timeout_ms / 1000);  // libcurl counts whole seconds

  share = curl_share_init();
  curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
  curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &Impl::lock_share);
  curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Impl::unlock_share);
  curl_share_setopt(share, CURLSHOPT_USERDATA, this);

  // Loaded once here; every call fails with the reason when the file is unusable.
  if (!config.ca_file.empty()) {
    auto roots = ExtraRoots::load(config.ca_file);
    if (roots.ok()) extra_roots = std::move(roots).value();
    else ca_error = roots.error().text;
  }
  if (config.api_private_key_file.empty()) {
    signer = RequestSigner::hmac(config.api_secret);
  } else {
    auto loaded = RequestSigner::from_private_key_file(config.api_private_key_file);
    if (loaded.ok()) signer = std::move(loaded).value();
    else key_error = loaded.error().text;
  }
}

RestApi::Impl::~Impl() {
  MutexLock lock(idle_mutex);
  for (CURL* handle : idle_handles) curl_easy_cleanup(handle);
  curl_share_cleanup(share);
}

void RestApi::Impl::lock_share(CURL*, curl_lock_data data, curl_lock_access, void* user) {
  static_cast<Impl*>(user)->share_locks[data].lock();
}

void RestApi::Impl::unlock_share(CURL*, curl_lock_data data, void* user) {
  static_cast<Impl*>(user)->share_locks[data].unlock();
}

CURL* RestApi::Impl::take_handle() {
  {
    MutexLock lock(idle_mutex);
    if (!idle_handles.empty()) {
      CURL* handle = idle_handles.back();
      idle_handles.pop_back();
      return handle;
    }
  }
  CURL* handle = curl_easy_init();
  if (handle) curl_easy_setopt(handle, CURLOPT_SHARE, share);
  return handle;
}

void RestApi::Impl::give_back(CURL* handle) {
  {
    MutexLock lock(idle_mutex);
    if (idle_handles.size() < kMaxIdleHandles) {
      idle_handles.push_back(handle);
      return;
    }
  }
  curl_easy_cleanup(handle);
}

Result<Reply> RestApi::Impl::perform_signed(Method method, std::string_view path,
                                            const QueryParams& params, int64_t offset_ms) {
  if (!signer) return Error{key_error};
  return perform(method, path,
                 signed_query(params, *signer, wall_clock_ms() + offset_ms,
                              config.recv_window_ms),
                 true);
}

Result<Reply> RestApi::Impl::perform(Method method, std::string_view path,
                                     const std::string& query, bool with_api_key) {
  if (!ca_error.empty()) return Error{ca_error};
  CURL* handle = take_handle();
  if (!handle) return Error{"curl_easy_init failed"};
  // The reset drops this call's pointers (error buffer, body sink, headers) before
  // the handle rests in the free-list; it keeps the live connections, the caches and
  // the share, so every call sets all of its options afresh.
  struct HandleReturn {
    Impl* impl;
    CURL* handle;
    ~HandleReturn() {
      curl_easy_reset(handle);
      impl->give_back(handle);
    }
  } handle_return{this, handle};

  std::string url = base_url;
  url += path;
  if (!query.empty()) url += "?" + query;

  TransferErrorText error_text;
  BodySink sink;
  curl_slist* headers = nullptr;
  if (with_api_key) {
    headers = curl_slist_append(headers, ("X-MBX-APIKEY: " + config.api_key).c_str());
  }
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers_owner(
      headers, &curl_slist_free_all);

  set_transfer_options(handle, limits, extra_roots.get(), error_text);
  curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
  curl_easy_setopt(handle, CURLOPT_ACCEPT_ENCODING, "");  // exchangeInfo compresses well
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &BodySink::write);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers);
  switch (method) {
    case Method::kGet:
      curl_easy_setopt(handle, CURLOPT_HTTPGET, 1L);
      break;
    case Method::kPost:
      // Every parameter is in the query; an empty body still says Content-Length: 0.
      curl_easy_setopt(handle, CURLOPT_POST, 1L);
      curl_easy_setopt(handle, CURLOPT_POSTFIELDS, "");
      curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE, 0L);
      break;
    case Method::kDelete:
      curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, "DELETE");
      break;
  }

  const auto started = std::chrono::steady_clock::now();
  const CURLcode code = curl_easy_perform(handle);
  if (sink.too_large) {
    figures.add_error("too_large");
    return reply_too_large(path, kMaxReply_bytes);
  }
  if (code != CURLE_OK) {
    figures.add_error(transfer_error_kind(code));
    return transfer_error(code, error_text);
  }
  figures.add_latency(path, std::chrono::duration_cast<std::chrono::microseconds>(
                                std::chrono::steady_clock::now() - started));
  long status = 0;  // libcurl's type for the status
  curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
  if (status < 200 || status >= 300) {
    figures.add_error(status >= 500 ? "http_5xx" : "http_4xx");
    return error_from_reply(int(status), sink.body, retry_after_of(handle));
  }
  return Reply{int(status), std::move(sink.body)};
}

RestApi::RestApi(const ClientConfig& config) : impl_(std::make_unique<Impl>(config)) {}

RestApi::~RestApi() = default;

const RestFigures& RestApi::figures() const { return impl_->figures; }

Result<AccountInfo> RestApi::account() {
  auto reply = impl_->perform_signed(Method::kGet, "/api/v3/account", {},
                                      time_offset_ms_.load());
  if (!reply.ok()) return reply.error();
  return with_status(parse_account(reply.value().body), reply.value());
}

Result<ExchangeInfo> RestApi::exchange_info() {
  auto reply = impl_->perform(Method::kGet, "/api/v3/exchangeInfo", "", false);
  if (!reply.ok()) return reply.error();
  return with_status(parse_exchange_info(reply.value().body), reply.value());
}

Result<OrderReply> RestApi::new_market_order(const std::string& symbol, Side side, const std::string& quantity,
                                             const std::string& client_order_id) {
  const QueryParams params = {{"symbol", symbol},
                              {"side", side == Side::kBuy ? "BUY" : "SELL"},
                              {"type", "MARKET"},
                              {"quantity", quantity},
                              {"newClientOrderId", client_order_id},
                              {"newOrderRespType", "FULL"}};
  auto reply = impl_->perform_signed(Method::kPost, "/api/v3/order", params,
                                      time_offset_ms_.load());
  if (!reply.ok()) return reply.error();
  return with_status(parse_order_reply(reply.value().body), reply.value());
}

Result<OpenOrder> RestApi::query_order(const std::string& symbol, const std::string& client_order_id) {
  const QueryParams params = {{"symbol", symbol}, {"origClientOrderId", client_order_id}};
  auto reply = impl_->perform_signed(Method::kGet, "/api/v3/order", params, time_offset_ms_.load());
  if (!reply.ok()) return reply.error();
  return with_status(parse_order(reply.value().body), reply.value());
}

Result<std::vector<TradeFill>> RestApi::my_trades(const std::string& symbol, int64_t order_id) {
  const QueryParams params = {{"symbol", symbol}, {"orderId", std::to_string(order_id)}};
  auto reply = impl_->perform_signed(Method::kGet, "/api/v3/myTrades", params, time_offset_ms_.load());
  if (!reply.ok()) return reply.error();
  return with_status(parse_my_trades(reply.value().body), reply.value());
}

Result<std::vector<OpenOrder>> RestApi::open_orders(const std::string& symbol) {
  QueryParams params;
  if (!symbol.empty()) params.emplace_back("symbol", symbol);
  auto reply = impl_->perform_signed(Method::kGet, "/api/v3/openOrders", params,
                                      time_offset_ms_.load());
  if (!reply.ok()) return reply.error();
  return with_status(parse_open_orders(reply.value().body), reply.value());
}

Status RestApi::cancel_order(const std::string& symbol, int64_t order_id) {
  const QueryParams params = {{"symbol", symbol}, {"orderId", std::to_string(order_id)}};
  auto reply = impl_->perform_signed(Method::kDelete, "/api/v3/order", params,
                                      time_offset_ms_.load());
  if (!reply.ok()) return reply.error();
  return with_status(parse_cancel_reply(reply.value().body), reply.value());
}

Result<ApiRestrictions> RestApi::api_restrictions() {
  auto reply = impl_->perform_signed(Method::kGet, "/sapi/v1/account/apiRestrictions", {},
                                      time_offset_ms_.load());
  if (!reply.ok()) return reply.error();
  return with_status(parse_api_restrictions(reply.value().body), reply.value());
}

Status RestApi::sync_server_time() {
  const int64_t sent_ms = wall_clock_ms();
  auto reply = impl_->perform(Method::kGet, "/api/v3/time", "", false);
  const int64_t received_ms = wall_clock_ms();
  if (!reply.ok()) return reply.error();
  auto server_ms = with_status(parse_server_time(reply.value().body), reply.value());
  if (!server_ms.ok()) return server_ms.error();
  // The server read its clock somewhere during the round trip; the middle is the
  // best guess without more samples.
  time_offset_ms_.store(server_ms.value() - (sent_ms + (received_ms - sent_ms) / 2));
  return Done{};
}

}  // namespace quolva::exchange
