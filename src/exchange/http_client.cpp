#include "exchange/http_client.h"

#include <poll.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <utility>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <openssl/ssl.h>
#include <zlib.h>

#include "base/mutex.h"
#include "exchange/connection_setup.h"

namespace quolva::exchange {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

// How often a waiting call asks its `abandon`.
constexpr std::chrono::milliseconds kAbandonPoll_ms{50};
constexpr std::size_t kReadChunk_bytes = 16 * 1024;
// What a reply's head may take, interim heads included, and what one chunk line or
// the trailer may take.
constexpr std::size_t kHeadLimit_bytes = 64 * 1024;
constexpr std::size_t kLineLimit_bytes = 16 * 1024;

// Where a request goes, taken apart from its URL.
struct Target {
  bool tls = false;
  std::string host;         // for DNS, SNI and the certificate's name check
  std::string port;
  unsigned short port_number = 0;
  std::string host_header;  // host[:port] as the URL writes it
  std::string path;         // path and query
  std::string place() const { return host + ":" + port; }
  std::string origin() const { return (tls ? "https://" : "http://") + place(); }
};

// The text never holds the URL: its path or query may carry a secret.
Result<Target> parse_target(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return Error{"the URL is not a valid URL", kTransferBrokenCode};
  const boost::urls::url_view& u = *parsed;
  Target target;
  if (u.scheme_id() == boost::urls::scheme::https) {
    target.tls = true;
  } else if (u.scheme_id() != boost::urls::scheme::http) {
    return Error{"the URL's scheme must be http or https", kTransferBrokenCode};
  }
  target.host = u.host_address();
  if (target.host.empty()) return Error{"the URL has no host", kTransferBrokenCode};
  target.port_number = target.tls ? 443 : 80;
  if (u.has_port() && !u.port().empty()) {
    // Boost.URL's own number of a port wraps past 65535.
    const std::string_view digits = u.port();
    unsigned long number = 0;
    for (char c : digits) number = number * 10 + static_cast<unsigned long>(c - '0');
    if (digits.size() > 5 || number == 0 || number > 65535) {
      return Error{"the URL's port is not valid", kTransferBrokenCode};
    }
    target.port_number = static_cast<unsigned short>(number);
  }
  target.port = std::to_string(target.port_number);
  target.host_header = u.encoded_host_and_port();
  target.path = u.encoded_path();
  if (target.path.empty()) target.path = "/";
  if (u.has_query()) target.path += "?" + std::string(u.encoded_query());
  return target;
}

Clock::time_point deadline_after(int ms) {
  return ms > 0 ? Clock::now() + std::chrono::milliseconds(ms) : Clock::time_point::max();
}

enum class Waited { kDone, kTimedOut, kAbandoned };

// Runs `io` until `done` is set by the handler of the operation in flight, the
// deadline passes or `abandon` says true. In the latter two cases `stop` cancels the
// operation and its handler is run before the return, so nothing refers to the
// caller's frame afterwards.
template <class Stop>
Waited wait_for(asio::io_context& io, const bool& done, Clock::time_point deadline,
                const std::function<bool()>& abandon, Stop stop) {
  io.restart();
  Waited outcome = Waited::kDone;
  while (!done) {
    if (abandon && abandon()) {
      outcome = Waited::kAbandoned;
      break;
    }
    const auto now = Clock::now();
    if (now >= deadline) {
      outcome = Waited::kTimedOut;
      break;
    }
    auto until = deadline;
    if (abandon) until = std::min(until, now + kAbandonPoll_ms);
    io.run_one_until(until);
    if (io.stopped() && !done) io.restart();
  }
  if (!done) {
    stop();
    io.restart();
    while (!done) io.run_one();
  }
  return outcome;
}

// The error of a wait that did not end in its operation's completion: `timed_out`
// (code kTimedOutCode) or the abandoned call; none for a completed one.
std::optional<Error> failure_of(Waited waited, std::string timed_out) {
  if (waited == Waited::kTimedOut) return Error{std::move(timed_out), kTimedOutCode};
  if (waited == Waited::kAbandoned) return Error{"abandoned", kAbandonedCode};
  return std::nullopt;
}

// Seconds of a Retry-After value; -1 when it is not a plain number (the HTTP date
// form is not used by the services we call).
int retry_after_of(std::string_view value) {
  if (value.empty() || value.size() > 9 ||
      !std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return -1;
  }
  return std::stoi(std::string(value));
}

// One connection and the io_context that runs its operations; used by one call at a
// time. The io_context is declared first so that it is destroyed last.
struct Connection {
  explicit Connection(std::string origin_key) : origin(std::move(origin_key)) {}

  // The peer closed it, or sent something unasked, while it lay idle.
  bool closed_while_idle() {
    pollfd p{socket.native_handle(), POLLIN | POLLRDHUP, 0};
    return ::poll(&p, 1, 0) != 0;
  }

  template <class Buffers, class Handler>
  void read_some(const Buffers& buffers, Handler handler) {
    if (tls) {
      tls->async_read_some(buffers, std::move(handler));
    } else {
      socket.async_read_some(buffers, std::move(handler));
    }
  }

  template <class Handler>
  void write(std::string_view data, Handler handler) {
    if (tls) {
      asio::async_write(*tls, asio::buffer(data), std::move(handler));
    } else {
      asio::async_write(socket, asio::buffer(data), std::move(handler));
    }
  }

  void close() {
    error_code ignored;
    socket.close(ignored);
  }

  asio::io_context io{1};
  const std::string origin;  // Target::origin() of the peer
  tcp::socket socket{io};
  std::unique_ptr<ssl::stream<tcp::socket&>> tls;  // null on a plain connection
};

// Gathers a reply's body as it arrives: inflated when it came gzip-encoded, and held
// to the limit (counted after inflating, as that is what stays in memory).
class BodyCollector {
 public:
  enum class Added { kKept, kTooLarge, kBroken };

  BodyCollector(std::string& body, std::size_t limit_bytes, bool cut) : body_(body), limit_(limit_bytes), cut_(cut) {}
  ~BodyCollector() {
    if (out_) inflateEnd(&stream_);
  }
  BodyCollector(const BodyCollector&) = delete;
  BodyCollector& operator=(const BodyCollector&) = delete;

  // From here on the bytes given are gzip. False when zlib cannot start.
  bool expect_gzip() {
    if (inflateInit2(&stream_, 16 + MAX_WBITS) != Z_OK) return false;
    out_ = std::make_unique<unsigned char[]>(kReadChunk_bytes);
    return true;
  }

  Added add(const char* data, std::size_t size) {
    if (!out_) return keep(reinterpret_cast<const unsigned char*>(data), size);
    if (ended_ || size == 0) return Added::kKept;  // anything after the gzip stream's end is ignored
    stream_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
    stream_.avail_in = static_cast<uInt>(size);
    do {
      stream_.next_out = out_.get();
      stream_.avail_out = static_cast<uInt>(kReadChunk_bytes);
      const int result = inflate(&stream_, Z_NO_FLUSH);
      if (result == Z_STREAM_END) {
        ended_ = true;
      } else if (result != Z_OK && result != Z_BUF_ERROR) {
        return Added::kBroken;
      }
      if (Added kept = keep(out_.get(), kReadChunk_bytes - stream_.avail_out); kept != Added::kKept) return kept;
    } while (stream_.avail_out == 0 && !ended_);
    return Added::kKept;
  }

  // False for a gzip body that stopped short of its end.
  bool complete() const { return !out_ || ended_; }

 private:
  Added keep(const unsigned char* data, std::size_t size) {
    const std::size_t room = limit_ - std::min(limit_, body_.size());
    if (size > room && !cut_) return Added::kTooLarge;
    body_.append(reinterpret_cast<const char*>(data), std::min(size, room));
    return Added::kKept;
  }

  std::string& body_;
  const std::size_t limit_;
  const bool cut_;
  z_stream stream_{};
  std::unique_ptr<unsigned char[]> out_;  // inflated bytes on their way; null for a plain body
  bool ended_ = false;
};

// Parses a reply as its bytes arrive. Interim replies (100 Continue, 103 Early
// Hints) are read past to the final one. The parser needs a head, a chunk line and
// the trailer whole before it takes them, so those are what the buffer must hold:
// each has a limit, and a peer that sends past it fails the call instead of growing
// the buffer. The body goes to a BodyCollector as it comes.
class ReplyParser {
 public:
  enum class Progress { kNeedMore, kDone };

  ReplyParser(const HttpClientSettings& settings, std::string place)
      : settings_(settings),
        place_(std::move(place)),
        collector_(reply_.body, settings.reply_limit_bytes, settings.cut_long_replies) {
    start_reply();
  }
  // The body collector writes into this object's own reply: it never moves.
  ReplyParser(const ReplyParser&) = delete;
  ReplyParser& operator=(const ReplyParser&) = delete;

  // Parses what `buffer` holds and consumes what it used. `peer_closed` says that
  // nothing more will come.
  Result<Progress> feed(boost::beast::flat_buffer& buffer, bool peer_closed) {
    while (!parser_->is_done() && (buffer.size() > 0 || peer_closed)) {
      if (!parser_->is_header_done()) {
        error_code head_ec;
        const std::size_t used = parser_->put(buffer.data(), head_ec);
        buffer.consume(used);
        head_room_ -= std::min(head_room_, used);
        if (head_ec == http::error::need_more) break;
        if (head_ec == http::error::header_limit) return too_large("head", kHeadLimit_bytes);
        if (head_ec) return Error{describe(bad_reply(), head_ec), kTransferBrokenCode};
        if (auto begun = begin_body(); !begun.ok()) return begun.error();
        continue;
      }
      auto& body = parser_->get().body();
      body.data = chunk_.data();
      body.size = chunk_.size();
      error_code parse_ec;
      if (buffer.size() > 0) {
        buffer.consume(parser_->put(buffer.data(), parse_ec));
      } else {
        parser_->put_eof(parse_ec);
      }
      switch (collector_.add(chunk_.data(), chunk_.size() - body.size)) {
        case BodyCollector::Added::kKept:
          break;
        case BodyCollector::Added::kTooLarge:
          return Error{"reply larger than " + std::to_string(settings_.reply_limit_bytes) + " bytes",
                       kReplyTooLargeCode};
        case BodyCollector::Added::kBroken:
          return Error{bad_reply() + ": its gzip body is broken", kTransferBrokenCode};
      }
      if (parse_ec == http::error::need_buffer) continue;  // the chunk was full
      if (parse_ec == http::error::need_more) break;
      if (parse_ec == http::error::partial_message) return cut_short();
      if (parse_ec) return Error{describe(bad_reply(), parse_ec), kTransferBrokenCode};
      if (peer_closed && buffer.size() == 0 && !parser_->is_done()) return cut_short();
    }
    if (parser_->is_done()) return Progress::kDone;
    if (peer_closed) return cut_short();
    // Past the head, what stays unparsed is the start of a chunk line or of the trailer.
    if (parser_->is_header_done() && buffer.size() >= kLineLimit_bytes) {
      return too_large("chunk line or trailer", kLineLimit_bytes);
    }
    return Progress::kNeedMore;
  }

  // Once feed() said kDone: the reply, or the error of a gzip body that stopped short.
  Result<HttpReply> reply() && {
    if (!collector_.complete()) return Error{bad_reply() + ": its gzip body ends early", kTransferBrokenCode};
    const auto& head = parser_->get();
    reply_.status = static_cast<int>(head.result_int());
    if (auto it = head.find("Retry-After"); it != head.end()) reply_.retry_after_s = retry_after_of(it->value());
    for (const auto& field : head) reply_.headers.emplace_back(field.name_string(), field.value());
    return std::move(reply_);
  }

  bool keep_alive() const { return parser_->get().keep_alive(); }
  // True once the reply's head (after any interim ones) is read whole.
  bool head_done() const { return parser_->is_header_done(); }

 private:
  // A fresh parser for the next reply on the connection, its head limit what the
  // interim heads before it left.
  void start_reply() {
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(head_room_));
    parser_->body_limit(std::numeric_limits<std::uint64_t>::max());  // the collector holds the limit
  }

  // Set up before the body's first byte: a gzip body, as asked for, is inflated.
  Status begin_body() {
    const unsigned status = parser_->get().result_int();
    if (status / 100 == 1 && status != 101) {
      start_reply();
      return ok_status();
    }
    const auto encoding = parser_->get()[http::field::content_encoding];
    if (settings_.accept_gzip && boost::beast::iequals(encoding, "gzip") && !collector_.expect_gzip()) {
      return Error{bad_reply() + ": cannot inflate its body", kTransferBrokenCode};
    }
    return ok_status();
  }

  std::string bad_reply() const { return "bad reply from " + place_; }
  Error cut_short() const {
    return Error{"connection closed by " + place_ + " before the reply ended", kTransferBrokenCode};
  }
  Error too_large(const char* what, std::size_t limit_bytes) const {
    return Error{"bad reply from " + place_ + ": its " + what + " is longer than " + std::to_string(limit_bytes) +
                     " bytes",
                 kHeadTooLargeCode};
  }

  const HttpClientSettings& settings_;
  const std::string place_;
  HttpReply reply_;
  BodyCollector collector_;
  std::optional<http::response_parser<http::buffer_body>> parser_;
  std::size_t head_room_ = kHeadLimit_bytes;
  std::array<char, kReadChunk_bytes> chunk_;  // the body's bytes on their way to the collector
};

}  // namespace

const char* http_failure_kind(int code) {
  switch (code) {
    case kReplyTooLargeCode:
    case kHeadTooLargeCode:
      return "too_large";
    case kTimedOutCode:
      return "timeout";
    case kCannotConnectCode:
      return "connect";
    case kTlsRefusedCode:
      return "tls";
    default:
      return "transfer";
  }
}

Error reply_too_large(std::string_view source, std::size_t limit_bytes) {
  return Error{"reply from " + std::string(source) + " larger than " + std::to_string(limit_bytes) + " bytes",
               kReplyTooLargeCode};
}

namespace {

// Where a connection's SSL points to its HttpClient and its Connection. Indexes of
// our own: Asio keeps its verify callbacks in the app data slots and deletes them.
int client_index() {
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}
int connection_index() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

}  // namespace

struct HttpClient::Impl {
  Impl(const HttpClientSettings& settings, std::shared_ptr<const ExtraRoots> roots);
  ~Impl();

  Result<std::unique_ptr<Connection>> open(const Target& target, Clock::time_point deadline,
                                           const std::function<bool()>& abandon);
  std::optional<Error> handshake(Connection& connection, const Target& target, Clock::time_point deadline,
                                 const std::function<bool()>& abandon);
  // What one request on a connection came to.
  struct Exchanged {
    Result<HttpReply> reply;
    bool reusable = false;     // the connection may carry the next request
    bool before_reply = true;  // it failed before a byte of the reply came
  };
  // Sends `head_and_body` on `connection`, then reads the reply's head and its body.
  Exchanged exchange(Connection& connection, const Target& target, const std::string& head_and_body,
                     Clock::time_point total_deadline, const std::function<bool()>& abandon);
  // A reply on its way in, and where its reading stands.
  struct Incoming {
    Connection& connection;
    const Target& target;
    Clock::time_point total_deadline;
    const std::function<bool()>& abandon;
    ReplyParser parser;
    boost::beast::flat_buffer buffer{};
    bool peer_closed = false;
    bool before_reply = true;
  };
  // The steps of exchange(); each fails with the error the call returns.
  std::optional<Error> send(Incoming& in, const std::string& head_and_body);
  std::optional<Error> read_head(Incoming& in);
  std::optional<Error> read_body(Incoming& in);
  // One read into the buffer; the peer's end of the connection is noted, not a failure
  // once a byte of the reply came.
  std::optional<Error> read_more(Incoming& in);
  // Waits for `done` until the stall limit from now or the total limit, whichever
  // comes first; the text names the one that struck.
  std::optional<Error> wait_step(Incoming& in, const bool& done);

  std::unique_ptr<Connection> take_idle(const std::string& origin) EXCLUDES(mutex);
  void give_back(std::unique_ptr<Connection> connection) EXCLUDES(mutex);
  // OpenSSL's call with each new session of a connection: TLS 1.3 gives its
  // sessions (tickets) after the handshake, while the reply is read.
  static int on_new_session(SSL* tls, SSL_SESSION* latest);
  void keep_session(SSL_SESSION* latest, const std::string& origin) EXCLUDES(mutex);

  // Constant after construction.
  const HttpClientSettings settings;
  const std::shared_ptr<const ExtraRoots> roots;
  std::optional<ssl::context> tls_context;  // empty when tls_error says why
  std::string tls_error;

  Mutex mutex;
  std::vector<std::unique_ptr<Connection>> idle GUARDED_BY(mutex);
  // The latest resumable TLS session and the origin it belongs to; owned.
  SSL_SESSION* session GUARDED_BY(mutex) = nullptr;
  std::string session_origin GUARDED_BY(mutex);
};

HttpClient::Impl::Impl(const HttpClientSettings& s, std::shared_ptr<const ExtraRoots> r)
    : settings(s), roots(std::move(r)) {
  tls_context.emplace(ssl::context::tls_client);
  SSL_CTX* context = tls_context->native_handle();
  error_code ec;
  tls_context->set_verify_mode(ssl::verify_peer, ec);
  if (ec) {
    tls_error = describe("TLS setup", ec);
  } else if (auto failed = use_system_roots(context)) {
    tls_error = "TLS setup: " + *failed;
  }
  if (!tls_error.empty()) {
    tls_context.reset();
    return;
  }
  if (roots) roots->add_to(context);
  // An idle connection gives its read and write buffers back.
  SSL_CTX_set_mode(context, SSL_MODE_RELEASE_BUFFERS);
  // New sessions come to on_new_session, which keeps the latest for the next
  // connection; OpenSSL keeps no cache of its own.
  SSL_CTX_set_session_cache_mode(context, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
  SSL_CTX_set_ex_data(context, client_index(), this);
  SSL_CTX_sess_set_new_cb(context, &Impl::on_new_session);
}

HttpClient::Impl::~Impl() {
  MutexLock lock(mutex);
  idle.clear();
  if (session) SSL_SESSION_free(session);
}

std::unique_ptr<Connection> HttpClient::Impl::take_idle(const std::string& origin) {
  for (;;) {
    std::unique_ptr<Connection> connection;
    {
      MutexLock lock(mutex);
      auto it = std::find_if(idle.rbegin(), idle.rend(), [&](const auto& c) { return c->origin == origin; });
      if (it == idle.rend()) return nullptr;
      connection = std::move(*it);
      idle.erase(std::next(it).base());
    }
    if (!connection->closed_while_idle()) return connection;
  }
}

void HttpClient::Impl::give_back(std::unique_ptr<Connection> connection) {
  MutexLock lock(mutex);
  if (idle.size() < settings.max_idle_connections) idle.push_back(std::move(connection));
  // Else it closes with `connection`, after the lock is released.
}

int HttpClient::Impl::on_new_session(SSL* tls, SSL_SESSION* latest) {
  auto* impl = static_cast<Impl*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(tls), client_index()));
  const auto* connection = static_cast<const Connection*>(SSL_get_ex_data(tls, connection_index()));
  if (!impl || !connection || SSL_SESSION_is_resumable(latest) != 1) return 0;
  // A copy: OpenSSL marks the connection's own session as not resumable when the
  // connection is freed without a TLS shutdown, as ours are once idle or done.
  if (SSL_SESSION* copy = SSL_SESSION_dup(latest)) impl->keep_session(copy, connection->origin);
  return 0;  // OpenSSL keeps its reference to `latest`
}

void HttpClient::Impl::keep_session(SSL_SESSION* latest, const std::string& origin) {
  MutexLock lock(mutex);
  if (session) SSL_SESSION_free(session);
  session = latest;
  session_origin = origin;
}

Result<std::unique_ptr<Connection>> HttpClient::Impl::open(const Target& target, Clock::time_point deadline,
                                                            const std::function<bool()>& abandon) {
  const std::string timed_out =
      "timed out after " + std::to_string(settings.limits.connect_timeout_ms) + " ms connecting to " + target.place();
  if (target.tls && !tls_context) return Error{tls_error, kTlsRefusedCode};

  // A resolver runs its lookups on a thread of its io_context: a context of its own
  // lets that thread end with the lookup instead of living with the connection. An
  // address needs no lookup and no thread.
  tcp::resolver::results_type addresses;
  error_code not_an_address;
  const auto address = asio::ip::make_address(target.host, not_an_address);
  if (!not_an_address) {
    addresses =
        tcp::resolver::results_type::create(tcp::endpoint(address, target.port_number), target.host, target.port);
  } else {
    asio::io_context resolve_io{1};
    tcp::resolver resolver(resolve_io);
    bool done = false;
    error_code resolve_ec;
    resolver.async_resolve(target.host, target.port,
                           [&](const error_code& ec, tcp::resolver::results_type results) {
                             resolve_ec = ec;
                             addresses = std::move(results);
                             done = true;
                           });
    // A lookup under way cannot be called off: past the deadline the call still
    // waits for the system's resolver to give up on a DNS server that never answers.
    const Waited waited = wait_for(resolve_io, done, deadline, abandon, [&] { resolver.cancel(); });
    if (auto failed = failure_of(waited, timed_out)) return *failed;
    if (resolve_ec) return Error{describe("cannot resolve " + target.host, resolve_ec), kCannotConnectCode};
  }

  auto connection = std::make_unique<Connection>(target.origin());
  bool done = false;
  error_code connect_ec;
  asio::async_connect(connection->socket, addresses, [&](const error_code& ec, const tcp::endpoint&) {
    connect_ec = ec;
    done = true;
  });
  const Waited waited = wait_for(connection->io, done, deadline, abandon, [&] { connection->close(); });
  if (auto failed = failure_of(waited, timed_out)) return *failed;
  if (connect_ec) return Error{describe("cannot connect to " + target.place(), connect_ec), kCannotConnectCode};
  // Requests are small and each waits for its reply: Nagle would only delay them.
  error_code ignored;
  connection->socket.set_option(tcp::no_delay(true), ignored);

  if (target.tls) {
    if (auto failed = handshake(*connection, target, deadline, abandon)) {
      if (failed->code == kTimedOutCode) failed->text = timed_out;
      return *std::move(failed);
    }
  }
  return connection;
}

std::optional<Error> HttpClient::Impl::handshake(Connection& connection, const Target& target,
                                                 Clock::time_point deadline, const std::function<bool()>& abandon) {
  const std::string what = "TLS handshake with " + target.place();
  connection.tls = std::make_unique<ssl::stream<tcp::socket&>>(connection.socket, *tls_context);
  SSL* tls = connection.tls->native_handle();
  if (!expect_peer(tls, target.host)) return Error{what + ": cannot set the server name", kTlsRefusedCode};
  SSL_set_ex_data(tls, connection_index(), &connection);
  {
    MutexLock lock(mutex);
    if (session && session_origin == connection.origin) SSL_set_session(tls, session);
  }
  bool done = false;
  error_code tls_ec;
  connection.tls->async_handshake(ssl::stream_base::client, [&](const error_code& ec) {
    tls_ec = ec;
    done = true;
  });
  const Waited waited = wait_for(connection.io, done, deadline, abandon, [&] { connection.close(); });
  if (auto failed = failure_of(waited, "")) return *failed;
  if (!tls_ec) return std::nullopt;
  return Error{handshake_failure(tls, what, tls_ec), kTlsRefusedCode};
}

std::optional<Error> HttpClient::Impl::wait_step(Incoming& in, const bool& done) {
  const auto stall_deadline = deadline_after(settings.limits.stall_timeout_ms);
  const bool stall_first = stall_deadline < in.total_deadline;
  const Waited waited = wait_for(in.connection.io, done, std::min(stall_deadline, in.total_deadline), in.abandon,
                                 [&] { in.connection.close(); });
  if (waited == Waited::kDone) return std::nullopt;
  const int ms = stall_first ? settings.limits.stall_timeout_ms : settings.limits.total_timeout_ms;
  return failure_of(waited, "timed out after " + std::to_string(ms) + " ms waiting for a reply from " +
                                in.target.place());
}

std::optional<Error> HttpClient::Impl::send(Incoming& in, const std::string& head_and_body) {
  bool done = false;
  error_code write_ec;
  in.connection.write(head_and_body, [&](const error_code& ec, std::size_t) {
    write_ec = ec;
    done = true;
  });
  if (auto failed = wait_step(in, done)) return failed;
  if (write_ec) return Error{describe("cannot send to " + in.target.place(), write_ec), kTransferBrokenCode};
  return std::nullopt;
}

std::optional<Error> HttpClient::Impl::read_more(Incoming& in) {
  bool done = false;
  error_code read_ec;
  std::size_t read_bytes = 0;
  in.connection.read_some(in.buffer.prepare(kReadChunk_bytes), [&](const error_code& ec, std::size_t n) {
    read_ec = ec;
    read_bytes = n;
    done = true;
  });
  if (auto failed = wait_step(in, done)) return failed;
  in.buffer.commit(read_bytes);
  if (read_bytes > 0) in.before_reply = false;
  if (read_ec == asio::error::eof || read_ec == ssl::error::stream_truncated) {
    if (in.before_reply) {
      return Error{"connection closed by " + in.target.place() + " before a reply", kTransferBrokenCode};
    }
    in.peer_closed = true;
  } else if (read_ec) {
    return Error{describe("cannot read the reply from " + in.target.place(), read_ec), kTransferBrokenCode};
  }
  return std::nullopt;
}

std::optional<Error> HttpClient::Impl::read_head(Incoming& in) {
  for (;;) {
    auto progress = in.parser.feed(in.buffer, in.peer_closed);
    if (!progress.ok()) return progress.error();
    if (progress.value() == ReplyParser::Progress::kDone || in.parser.head_done()) return std::nullopt;
    if (auto failed = read_more(in)) return failed;
  }
}

std::optional<Error> HttpClient::Impl::read_body(Incoming& in) {
  for (;;) {
    auto progress = in.parser.feed(in.buffer, in.peer_closed);
    if (!progress.ok()) return progress.error();
    if (progress.value() == ReplyParser::Progress::kDone) return std::nullopt;
    if (auto failed = read_more(in)) return failed;
  }
}

HttpClient::Impl::Exchanged HttpClient::Impl::exchange(Connection& connection, const Target& target,
                                                       const std::string& head_and_body,
                                                       Clock::time_point total_deadline,
                                                       const std::function<bool()>& abandon) {
  Incoming in{connection, target, total_deadline, abandon, ReplyParser(settings, target.place())};
  if (auto failed = send(in, head_and_body)) return {*std::move(failed), false, true};
  if (auto failed = read_head(in)) return {*std::move(failed), false, in.before_reply};
  if (auto failed = read_body(in)) return {*std::move(failed), false, in.before_reply};
  const bool keep_alive = in.parser.keep_alive();
  Exchanged out{std::move(in.parser).reply(), false, in.before_reply};
  out.reusable = out.reply.ok() && !in.peer_closed && keep_alive && in.buffer.size() == 0;
  return out;
}

HttpClient::HttpClient(const HttpClientSettings& settings, std::shared_ptr<const ExtraRoots> roots)
    : impl_(std::make_unique<Impl>(settings, std::move(roots))) {}

HttpClient::~HttpClient() = default;

std::string_view HttpReply::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (boost::beast::iequals(key, name)) return value;
  }
  return {};
}

Result<HttpReply> HttpClient::perform(const HttpRequest& request, const std::function<bool()>& abandon) {
  auto parsed = parse_target(request.url);
  if (!parsed.ok()) return parsed.error();
  const Target& target = parsed.value();

  std::string head_and_body;
  head_and_body.reserve(256 + request.body.size());
  head_and_body.append(request.method).append(" ").append(target.path).append(" HTTP/1.1\r\n");
  head_and_body.append("Host: ").append(target.host_header).append("\r\nAccept: */*\r\n");
  if (impl_->settings.accept_gzip) head_and_body.append("Accept-Encoding: gzip\r\n");
  for (const std::string& header : request.headers) {
    // A line break would start a header, or a request, of its own.
    if (header.find_first_of("\r\n") != std::string::npos) {
      return Error{"a request header holds a line break", kTransferBrokenCode};
    }
    head_and_body.append(header).append("\r\n");
  }
  if (!request.body.empty() || request.method == "POST" || request.method == "PUT") {
    head_and_body.append("Content-Length: ").append(std::to_string(request.body.size())).append("\r\n");
  }
  head_and_body.append("\r\n").append(request.body);

  const auto total_deadline = deadline_after(impl_->settings.limits.total_timeout_ms);
  std::unique_ptr<Connection> connection = impl_->take_idle(target.origin());
  for (;;) {
    const bool reused = connection != nullptr;
    if (!reused) {
      auto opened = impl_->open(target, std::min(deadline_after(impl_->settings.limits.connect_timeout_ms),
                                                 total_deadline),
                                abandon);
      if (!opened.ok()) return opened.error();
      connection = std::move(opened).value();
    }
    Impl::Exchanged exchanged = impl_->exchange(*connection, target, head_and_body, total_deadline, abandon);
    if (exchanged.reply.ok()) {
      if (exchanged.reusable) impl_->give_back(std::move(connection));
      return std::move(exchanged.reply);
    }
    // A warm connection the peer closed in the meantime (it may not have seen the
    // closing yet when the call took it): the request goes once more, on a new one.
    // Only a broken connection is retried, never a timeout, and never once a byte
    // of the reply has come.
    if (!reused || !exchanged.before_reply || exchanged.reply.error().code != kTransferBrokenCode) {
      return std::move(exchanged.reply);
    }
    connection.reset();
  }
}

}  // namespace quolva::exchange
