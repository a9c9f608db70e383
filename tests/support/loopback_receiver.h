// An HTTP receiver on 127.0.0.1 standing in for the Telegram Bot API and the
// webhook services: it records every POST and answers as the test's function says,
// including not at all until released (a service that hangs). Plain HTTP, or HTTPS
// with a certificate the test made.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace test_notify {

struct Received {
  std::string target;  // the request's path
  std::string body;
  std::string content_type;
  std::string title;  // the Title header (ntfy)
  std::string tags;   // the Tags header (ntfy)
  std::chrono::steady_clock::time_point at;
};

struct Answer {
  int status = 200;
  std::string body = R"({"ok":true,"result":{}})";
  std::string retry_after;  // a Retry-After header when not empty
  bool hang = false;        // no answer until release() or the receiver ends
};

class LoopbackReceiver {
 public:
  using Answering = std::function<Answer(const Received&, std::size_t index)>;

  // With `certificate_pem` and `key_pem` it speaks HTTPS only.
  explicit LoopbackReceiver(Answering answering, const std::string& certificate_pem = "",
                            const std::string& key_pem = "")
      : acceptor_(io_, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0)),
        answering_(std::move(answering)),
        tls_(!certificate_pem.empty()) {
    if (tls_) {
      tls_context_.use_certificate_chain(boost::asio::buffer(certificate_pem));
      tls_context_.use_private_key(boost::asio::buffer(key_pem), boost::asio::ssl::context::pem);
    }
    thread_ = std::thread([this] { accept_loop(); });
  }

  ~LoopbackReceiver() {
    stopping_ = true;
    release();
    boost::system::error_code ec;
    boost::asio::ip::tcp::socket knock(io_);
    knock.connect(acceptor_.local_endpoint(), ec);
    thread_.join();
    // Joined without the lock: a released answer still needs it to finish.
    std::vector<Connection> connections;
    {
      std::lock_guard lock(mutex_);
      connections.swap(connections_);
    }
    for (Connection& c : connections) c.thread.join();
  }

  std::string url() const {
    return (tls_ ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(acceptor_.local_endpoint().port());
  }
  // TLS handshakes that failed (a client that did not trust the certificate).
  std::size_t failed_handshakes() const { return failed_handshakes_; }

  // Lets every hanging answer go, and answers later requests at once.
  void release() {
    {
      std::lock_guard lock(mutex_);
      released_ = true;
    }
    changed_.notify_all();
  }

  std::vector<Received> received() const {
    std::lock_guard lock(mutex_);
    return received_;
  }
  std::size_t hanging() const { return hanging_; }

  // Waits up to `limit` until `enough` holds for what was received.
  bool wait_until(const std::function<bool(const std::vector<Received>&)>& enough,
                  std::chrono::milliseconds limit = std::chrono::seconds(20)) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return enough(received_); });
  }
  bool wait_for_count(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(20)) const {
    return wait_until([n](const auto& r) { return r.size() >= n; }, limit);
  }

 private:
  void accept_loop() {
    while (!stopping_) {
      boost::asio::ip::tcp::socket socket(io_);
      boost::system::error_code ec;
      acceptor_.accept(socket, ec);
      if (ec || stopping_) return;
      std::lock_guard lock(mutex_);
      // Connections that ended are joined here: an ended thread keeps its stack until
      // joined, and a test that posts a thousand messages would otherwise run a 32-bit
      // process out of address space.
      std::erase_if(connections_, [](Connection& c) {
        if (!*c.done) return false;
        c.thread.join();
        return true;
      });
      auto done = std::make_shared<std::atomic<bool>>(false);
      connections_.push_back(Connection{
          std::thread([this, done, s = std::make_shared<boost::asio::ip::tcp::socket>(std::move(socket))] {
            serve(*s);
            *done = true;
          }),
          done});
    }
  }

  void serve(boost::asio::ip::tcp::socket& socket) {
    if (!tls_) {
      answer_one(socket);
      boost::system::error_code ec;
      socket.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
      return;
    }
    boost::asio::ssl::stream<boost::asio::ip::tcp::socket&> stream(socket, tls_context_);
    boost::system::error_code ec;
    stream.handshake(boost::asio::ssl::stream_base::server, ec);
    if (ec) {
      ++failed_handshakes_;
      return;
    }
    answer_one(stream);
    stream.shutdown(ec);
  }

  template <class Stream>
  void answer_one(Stream& socket) {
    namespace http = boost::beast::http;
    boost::beast::flat_buffer buffer;
    http::request<http::string_body> request;
    boost::system::error_code ec;
    http::read(socket, buffer, request, ec);
    if (ec) return;
    Received got{std::string(request.target()), request.body(), std::string(request[http::field::content_type]),
                 std::string(request["Title"]), std::string(request["Tags"]), std::chrono::steady_clock::now()};
    std::size_t index = 0;
    {
      std::lock_guard lock(mutex_);
      index = received_.size();
      received_.push_back(got);
    }
    const Answer answer = answering_(got, index);
    if (answer.hang) ++hanging_;  // before the wake-up, so a waiter sees it
    changed_.notify_all();
    if (answer.hang) {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [&] { return released_; });
      --hanging_;
    }
    http::response<http::string_body> response{static_cast<http::status>(answer.status), 11};
    response.set(http::field::content_type, "application/json");
    if (!answer.retry_after.empty()) response.set(http::field::retry_after, answer.retry_after);
    response.body() = answer.body;
    response.keep_alive(false);
    response.prepare_payload();
    http::write(socket, response, ec);
  }

  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  const Answering answering_;
  const bool tls_;
  boost::asio::ssl::context tls_context_{boost::asio::ssl::context::tls_server};
  std::atomic<std::size_t> failed_handshakes_{0};
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<Received> received_;
  struct Connection {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;  // set as the thread's last step
  };
  std::vector<Connection> connections_;
  bool released_ = false;
  std::atomic<bool> stopping_{false};
  std::atomic<std::size_t> hanging_{0};
  std::thread thread_;  // started by the constructor when the rest is ready
};

inline Answer ok() { return Answer{}; }

}  // namespace test_notify
