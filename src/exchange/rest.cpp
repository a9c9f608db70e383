#include "exchange/rest.h"

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <thread>

#include <boost/json.hpp>
#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>
#include <openssl/evp.h>
#include <openssl/err.h>
#include <openssl/hmac.h>
#include <openssl/pem.h>

#include "base/clock.h"
#include "base/log.h"
#include "exchange/http_client.h"
#include "exchange/replies.h"
#include "exchange/request_budget.h"

namespace quolva::exchange {
namespace {

constexpr std::size_t kErrorBody_bytes = 200;
// The full exchangeInfo is a few megabytes; anything far beyond is not a reply we
// can use, and the box has little memory.
constexpr std::size_t kMaxReply_bytes = std::size_t(64) << 20;
// Enough for the threads that call at the same time; more connections are closed after use.
constexpr std::size_t kMaxIdleConnections = 4;
// The exchange's code for a timestamp outside the server's window.
constexpr int kTimestampOutsideWindow = -1021;

// Leaves letters, digits and - . _ ~ as they are and turns each other byte into %XX: "a/b+c"
// becomes "a%2Fb%2Bc".
std::string percent_encode(std::string_view value) {
  return boost::urls::encode(value, boost::urls::unreserved_chars);
}

// Keeps the order given, since the signature covers the exact text: {symbol, ABC} and {orderId, 7}
// give "symbol=ABC&orderId=7". Keys are not encoded, so they must already be fit for a URL.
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

// perform() names kGet and kPost and sends whatever remains as DELETE, so a new value needs its
// own branch there.
enum class Method { kGet, kPost, kDelete };

// What perform() returns on success, so `status` is between 200 and 299 in a Reply that reaches a
// caller.
struct Reply {
  int status = 0;
  std::string body;
};

// A parsed reply's error gets the status of the reply it came from.
template <class T>
Result<T> with_status(Result<T> result, const Reply& reply) {
  // The parsers see only a body and cannot know the status. A good result passes through
  // unchanged.
  if (!result.ok()) {
    Error error = result.error();
    error.http_status = reply.status;
    return error;
  }
  return result;
}

}  // namespace

// Gives lower-case hex, two characters per byte, high half first: the byte 0xAF becomes "af", and
// the 32 bytes of SHA-256 become 64 characters.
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

// Signs with a shared secret. The hex result has no characters that percent_encode would change.
class HmacSigner final : public RequestSigner {
 public:
  explicit HmacSigner(std::string secret) : secret_(std::move(secret)) {}
  std::string sign(std::string_view payload) const override { return hmac_sha256_hex(secret_, payload); }

 private:
  const std::string secret_;
};

// Lets unique_ptr release the OpenSSL object on every path out, early returns included.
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
    // Decided once here, because sign() must choose the digest argument by key type. `key` must
    // not be null; from_private_key_file checks that before it makes a signer.
    is_ed25519_ = EVP_PKEY_is_a(key_.get(), "ED25519") == 1;
  }

  // Returns the signature in base64, or an empty string when a step of OpenSSL fails. Each call
  // makes its own context, so calls share only the key and the flag, which they read.
  std::string sign(std::string_view payload) const override {
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
    std::size_t length = 0;
    std::string raw;
    const auto* data = reinterpret_cast<const unsigned char*>(payload.data());
    // Ed25519 takes no separate digest and works only through the one-shot EVP_DigestSign, not the
    // update and final calls. The first EVP_DigestSign has no output buffer and only reports the
    // size needed.
    if (ctx && EVP_DigestSignInit(ctx.get(), nullptr, is_ed25519_ ? nullptr : EVP_sha256(), nullptr,
                                  key_.get()) == 1 &&
        EVP_DigestSign(ctx.get(), nullptr, &length, data, payload.size()) == 1) {
      raw.resize(length);
      // `length` goes in as the buffer's size and comes out as the bytes written, which may be
      // fewer; hence the second resize.
      if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(raw.data()), &length, data,
                         payload.size()) == 1) {
        raw.resize(length);
      } else {
        raw.clear();
      }
    }
    // OpenSSL's error queue belongs to the thread. Entries left behind could be taken for the
    // cause of a later failure, in TLS for instance.
    ERR_clear_error();
    // An empty signature makes the exchange refuse the request with its own error.
    if (raw.empty()) return {};
    // Four characters for every three bytes begun: a 64-byte Ed25519 signature needs 4 * ((64 + 2)
    // / 3) = 88. EVP_EncodeBlock also writes a closing NUL, which falls on the string's own
    // terminator.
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

// Reads the newest queued error before clearing the queue. The caller must have cleared it before
// the failing call, or an older error could be reported.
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

// Accepts a PEM file with an Ed25519 or RSA key. Each failure names the path and a reason, but
// nothing of the file's content.
Result<std::shared_ptr<const RequestSigner>> RequestSigner::from_private_key_file(const std::string& path) {
  const std::string prefix = "cannot use the API private key file " + path + ": ";
  // The deleter closes the file on all returns below; unique_ptr does not call it for a null
  // pointer.
  std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(path.c_str(), "rb"), &std::fclose);
  if (!file) return Error{prefix + std::strerror(errno)};
  // Drops errors of earlier OpenSSL calls on this thread, so openssl_reason() speaks of this read.
  ERR_clear_error();
  std::unique_ptr<EVP_PKEY, PkeyFree> key(PEM_read_PrivateKey(file.get(), nullptr, nullptr, nullptr));
  if (!key) return Error{prefix + openssl_reason()};
  // PrivateKeySigner treats every key that is not Ed25519 as one to sign with SHA-256, so other
  // kinds, such as EC, have to be turned away here.
  if (EVP_PKEY_is_a(key.get(), "ED25519") != 1 && EVP_PKEY_is_a(key.get(), "RSA") != 1) {
    const char* type = EVP_PKEY_get0_type_name(key.get());
    return Error{prefix + "the key is " + (type ? type : "of another kind") + ", not Ed25519 or RSA"};
  }
  return std::shared_ptr<const RequestSigner>(std::make_shared<PrivateKeySigner>(std::move(key)));
}

// The signature covers the query exactly as it is sent, so it is computed after joining and
// appended last: "symbol=ABC&recvWindow=5000&timestamp=1000&signature=...". Changing, adding or
// reordering a parameter afterwards would make it invalid.
std::string signed_query(const QueryParams& params, const RequestSigner& signer,
                         int64_t timestamp_ms, int recv_window_ms) {
  QueryParams all = params;
  all.emplace_back("recvWindow", std::to_string(recv_window_ms));
  all.emplace_back("timestamp", std::to_string(timestamp_ms));
  std::string query = join_query(all);
  const std::string signature = signer.sign(query);
  query += "&signature=";
  // Base64 may contain +, / and =, which have their own meaning in a query; unencoded, a + could
  // be read as a space.
  query += percent_encode(signature);
  return query;
}

// For callers that hold a bare secret; the temporary signer lives until the call returns.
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
    // The message reaches the logs and the dashboard: one line, of a sane length.
    error.text = "<APIError> code=" + std::to_string(error.code) + ", msg=" + outside_text(msg->get_string());
    return error;
  }
  error.text = "HTTP " + std::to_string(status);
  if (!body.empty()) error.text += ": " + body_excerpt(body, kErrorBody_bytes);
  return error;
}

struct RestApi::Impl {
  explicit Impl(const ClientConfig& config);

  // One HTTP exchange. A 2xx reply is returned as it is; any other status becomes
  // error_from_reply, a transport failure the client's text. Nothing is sent while
  // the budget holds requests; one that is no order (`order` false: everything but
  // a new order and a cancel) may wait a little first past most of the weight limit.
  Result<Reply> perform(Method method, std::string_view path, const std::string& query,
                        bool with_api_key);
  // A signed request of `params`, stamped with the local clock plus the server-time
  // offset. Refused with -1021 (the timestamp outside the server's window), the
  // offset is measured again at once and the request sent once more.
  Result<Reply> perform_signed(Method method, std::string_view path, const QueryParams& params);
  Result<Reply> perform_signed_once(Method method, std::string_view path, const QueryParams& params);
  // GET /api/v3/time, then the new offset.
  Status sync_server_time();

  // Constant after construction.
  const ClientConfig config;
  std::string base_url;  // api_url without a trailing '/'
  std::string ca_error;                           // why config.ca_file could not be used
  std::shared_ptr<const RequestSigner> signer;    // null when key_error is set
  std::string key_error;  // why config.api_private_key_file could not be used
  std::unique_ptr<HttpClient> http;  // the warm connections and the TLS session

  RestFigures figures;
  RequestBudget budget{figures};
  std::atomic<int64_t> time_offset_ms{0};  // server time minus local time
};

RestApi::Impl::Impl(const ClientConfig& cfg) : config(cfg), base_url(cfg.api_url) {
  while (!base_url.empty() && base_url.back() == '/') base_url.pop_back();
  // Loaded once here; every call fails with the reason when the file is unusable.
  std::shared_ptr<const ExtraRoots> extra_roots;
  if (!config.ca_file.empty()) {
    auto roots = ExtraRoots::load(config.ca_file);
    if (roots.ok()) extra_roots = std::move(roots).value();
    else ca_error = roots.error().text;
  }
  HttpClientSettings settings;
  settings.limits.connect_timeout_ms = config.connect_timeout_ms;
  settings.limits.stall_timeout_ms = std::max(1, config.stall_timeout_ms);
  settings.limits.total_timeout_ms = config.total_timeout_ms;
  settings.reply_limit_bytes = kMaxReply_bytes;
  settings.max_idle_connections = kMaxIdleConnections;
  settings.accept_gzip = true;  // exchangeInfo compresses well
  http = std::make_unique<HttpClient>(settings, std::move(extra_roots));
  if (config.api_private_key_file.empty()) {
    signer = RequestSigner::hmac(config.api_secret);
  } else {
    auto loaded = RequestSigner::from_private_key_file(config.api_private_key_file);
    if (loaded.ok()) signer = std::move(loaded).value();
    else key_error = loaded.error().text;
  }
}

Result<Reply> RestApi::Impl::perform_signed(Method method, std::string_view path, const QueryParams& params) {
  auto reply = perform_signed_once(method, path, params);
  if (reply.ok() || reply.error().code != kTimestampOutsideWindow) return reply;
  // The exchange refused the request unread, so sending it again is safe, an order
  // too (its client order id is the same).
  if (!sync_server_time().ok()) return reply;
  return perform_signed_once(method, path, params);
}

Result<Reply> RestApi::Impl::perform_signed_once(Method method, std::string_view path, const QueryParams& params) {
  if (!signer) return Error{key_error};
  return perform(method, path,
                 signed_query(params, *signer, wall_clock_ms() + time_offset_ms.load(),
                              config.recv_window_ms),
                 true);
}

Result<Reply> RestApi::Impl::perform(Method method, std::string_view path,
                                     const std::string& query, bool with_api_key) {
  if (!ca_error.empty()) return Error{ca_error};
  if (auto held = budget.held(steady_clock_ms())) return *std::move(held);
  const bool order = path == "/api/v3/order" && method != Method::kGet;
  if (!order) {
    if (const int64_t pause_ms = budget.pause_before_ms(steady_clock_ms()); pause_ms > 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
      if (auto held = budget.held(steady_clock_ms())) return *std::move(held);
    }
  }
  std::string url = base_url;
  url += path;
  if (!query.empty()) url += "?" + query;

  HttpRequest request;
  request.url = url;
  // Every parameter is in the query; a POST's empty body still says Content-Length: 0.
  request.method = method == Method::kGet ? "GET" : method == Method::kPost ? "POST" : "DELETE";
  if (with_api_key) request.headers.push_back("X-MBX-APIKEY: " + config.api_key);

  const auto started = std::chrono::steady_clock::now();
  auto reply = http->perform(request);
  if (!reply.ok()) {
    const int code = reply.error().code;
    figures.add_error(http_failure_kind(code));
    if (code == kReplyTooLargeCode) return reply_too_large(path, kMaxReply_bytes);
    return Error{reply.error().text};
  }
  figures.add_latency(path, std::chrono::duration_cast<std::chrono::microseconds>(
                                std::chrono::steady_clock::now() - started));
  const int status = reply.value().status;
  budget.took_reply(steady_clock_ms(), wall_clock_ms(), status,
                    used_weight_of(reply.value().header("X-MBX-USED-WEIGHT-1M")), reply.value().retry_after_s);
  if (status < 200 || status >= 300) {
    figures.add_error(status >= 500 ? "http_5xx" : "http_4xx");
    return error_from_reply(status, reply.value().body, reply.value().retry_after_s);
  }
  return Reply{status, std::move(reply.value().body)};
}

Status RestApi::Impl::sync_server_time() {
  const int64_t sent_ms = wall_clock_ms();
  auto reply = perform(Method::kGet, "/api/v3/time", "", false);
  const int64_t received_ms = wall_clock_ms();
  if (!reply.ok()) return reply.error();
  auto server_ms = with_status(parse_server_time(reply.value().body), reply.value());
  if (!server_ms.ok()) return server_ms.error();
  // The server read its clock somewhere during the round trip; the middle is the
  // best guess without more samples.
  time_offset_ms.store(server_ms.value() - (sent_ms + (received_ms - sent_ms) / 2));
  return Done{};
}

RestApi::RestApi(const ClientConfig& config) : impl_(std::make_unique<Impl>(config)) {}

// Defined here, where Impl is a complete type, as unique_ptr needs that to delete it.
RestApi::~RestApi() = default;

// The reference points into Impl and is valid only as long as this RestApi exists.
const RestFigures& RestApi::figures() const { return impl_->figures; }

Result<AccountInfo> RestApi::account() {
  auto reply = impl_->perform_signed(Method::kGet, "/api/v3/account", {});
  if (!reply.ok()) return reply.error();
  return with_status(parse_account(reply.value().body), reply.value());
}

Result<ExchangeInfo> RestApi::exchange_info() {
  auto reply = impl_->perform(Method::kGet, "/api/v3/exchangeInfo", "", false);
  if (!reply.ok()) return reply.error();
  auto info = with_status(parse_exchange_info(reply.value().body), reply.value());
  if (info.ok()) impl_->budget.set_limit(info.value().request_weight_per_minute);
  return info;
}

Result<OrderReply> RestApi::new_market_order(const std::string& symbol, Side side, const std::string& quantity,
                                             const std::string& client_order_id) {
  const QueryParams params = {{"symbol", symbol},
                              {"side", std::string(order_side_word(side))},
                              {"type", "MARKET"},
                              {"quantity", quantity},
                              {"newClientOrderId", client_order_id},
                              {"newOrderRespType", "FULL"}};
  auto reply = impl_->perform_signed(Method::kPost, "/api/v3/order", params);
  if (!reply.ok()) return reply.error();
  return with_status(parse_order_reply(reply.value().body), reply.value());
}

Result<Order> RestApi::query_order(const std::string& symbol, const std::string& client_order_id) {
  const QueryParams params = {{"symbol", symbol}, {"origClientOrderId", client_order_id}};
  auto reply = impl_->perform_signed(Method::kGet, "/api/v3/order", params);
  if (!reply.ok()) return reply.error();
  return with_status(parse_order(reply.value().body), reply.value());
}

Result<std::vector<TradeFill>> RestApi::my_trades(const std::string& symbol, int64_t order_id) {
  const QueryParams params = {{"symbol", symbol}, {"orderId", std::to_string(order_id)}};
  auto reply = impl_->perform_signed(Method::kGet, "/api/v3/myTrades", params);
  if (!reply.ok()) return reply.error();
  return with_status(parse_my_trades(reply.value().body), reply.value());
}

Result<std::vector<Order>> RestApi::open_orders(const std::string& symbol) {
  QueryParams params;
  if (!symbol.empty()) params.emplace_back("symbol", symbol);
  auto reply = impl_->perform_signed(Method::kGet, "/api/v3/openOrders", params);
  if (!reply.ok()) return reply.error();
  return with_status(parse_open_orders(reply.value().body), reply.value());
}

Status RestApi::cancel_order(const std::string& symbol, int64_t order_id) {
  const QueryParams params = {{"symbol", symbol}, {"orderId", std::to_string(order_id)}};
  auto reply = impl_->perform_signed(Method::kDelete, "/api/v3/order", params);
  if (!reply.ok()) return reply.error();
  return with_status(parse_cancel_reply(reply.value().body), reply.value());
}

Result<ApiRestrictions> RestApi::api_restrictions() {
  auto reply = impl_->perform_signed(Method::kGet, "/sapi/v1/account/apiRestrictions", {});
  if (!reply.ok()) return reply.error();
  return with_status(parse_api_restrictions(reply.value().body), reply.value());
}

Status RestApi::sync_server_time() { return impl_->sync_server_time(); }

int64_t RestApi::time_offset_ms() const { return impl_->time_offset_ms.load(); }

}  // namespace quolva::exchange
