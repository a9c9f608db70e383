// A scripted HTTP/1.1 server on loopback for the tests of the program's HTTP calls:
// it answers each request with steps (pause, send bytes, close) that a test script
// chooses, so replies can come whole, in pieces, late, never, or cut short.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace testing_support {

// One thing the server does in answer to a request.
struct Step {
  std::chrono::milliseconds pause{0};  // first waits this long (ended early when the server stops)
  std::string send;                    // then sends these bytes
  bool close = false;                  // then closes the connection
  int repeat = 1;                      // sends `send` this many times (stopping once the peer is gone)
};

// Serves keep-alive connections on 127.0.0.1, a thread each. `script` gets each
// request's head, the connection's number (from 0) and the request's number on it,
// and says what to do.
class ScriptedServer {
 public:
  using Script = std::function<std::vector<Step>(const std::string& head, int connection, int request)>;

  explicit ScriptedServer(Script script) : script_(std::move(script)) {
    listen_fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    listen(listen_fd_, 16);
    acceptor_ = std::thread([this] { accept_loop(); });
  }

  ~ScriptedServer() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    shutdown(listen_fd_, SHUT_RDWR);
    acceptor_.join();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      for (int fd : fds_) shutdown(fd, SHUT_RDWR);
    }
    for (std::thread& t : threads_) t.join();
    for (int fd : fds_) close(fd);
    close(listen_fd_);
  }

  // "http://127.0.0.1:PORT", and the same with `path` after it.
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string url(const std::string& path) const {
    return origin() + path;
  }
  int connections() const { return connections_.load(); }
  int requests() {
    std::lock_guard<std::mutex> lock(mutex_);
    return int(heads_.size());
  }
  std::vector<std::string> heads() {
    std::lock_guard<std::mutex> lock(mutex_);
    return heads_;
  }

 private:
  void accept_loop() {
    for (;;) {
      const int fd = accept(listen_fd_, nullptr, nullptr);
      if (fd < 0) return;
      const int number = connections_++;
      std::lock_guard<std::mutex> lock(mutex_);
      fds_.push_back(fd);
      threads_.emplace_back([this, fd, number] { serve(fd, number); });
    }
  }

  void serve(int fd, int connection) {
    std::string buffer;
    char chunk[4096];
    for (int request = 0;; ++request) {
      size_t end;
      while ((end = buffer.find("\r\n\r\n")) == std::string::npos) {
        const ssize_t n = recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) return;
        buffer.append(chunk, size_t(n));
      }
      std::string head = buffer.substr(0, end + 4);
      buffer.erase(0, end + 4);
      const auto length_at = head.find("Content-Length: ");
      const size_t body_bytes = length_at == std::string::npos ? 0 : std::stoul(head.substr(length_at + 16));
      while (buffer.size() < body_bytes) {
        const ssize_t n = recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) return;
        buffer.append(chunk, size_t(n));
      }
      head += buffer.substr(0, body_bytes);  // the body goes with the head, for the test to see
      buffer.erase(0, body_bytes);
      {
        std::lock_guard<std::mutex> lock(mutex_);
        heads_.push_back(head);
      }
      for (const Step& step : script_(head, connection, request)) {
        {
          std::unique_lock<std::mutex> lock(mutex_);
          if (wake_.wait_for(lock, step.pause, [this] { return stopping_; })) return;
        }
        for (int i = 0; i < step.repeat && !step.send.empty(); ++i) {
          if (send(fd, step.send.data(), step.send.size(), MSG_NOSIGNAL) < 0) return;
        }
        if (step.close) {
          shutdown(fd, SHUT_RDWR);
          return;
        }
      }
    }
  }

  Script script_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::thread acceptor_;
  std::atomic<int> connections_{0};
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;            // guarded by mutex_
  std::vector<int> fds_;             // guarded by mutex_
  std::vector<std::thread> threads_;  // guarded by mutex_
  std::vector<std::string> heads_;   // guarded by mutex_
};

// A script that answers each request at once with the reply `respond` gives for its
// head, or never answers it when that is empty.
inline ScriptedServer::Script answering(std::function<std::string(const std::string& head)> respond) {
  return [respond = std::move(respond)](const std::string& head, int, int) {
    std::string reply = respond(head);
    if (reply.empty()) return std::vector<Step>{};
    return std::vector<Step>{{std::chrono::milliseconds(0), std::move(reply)}};
  };
}

}  // namespace testing_support
