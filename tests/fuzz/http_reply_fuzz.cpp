// The HTTP client's reading of a reply, from a peer on loopback that answers every
// request with the input and closes: the status line and fields, bodies by length, by
// chunks and to the close, gzip, interim replies, and the limits on each. The first
// byte picks the client: bit 0 cuts a long body instead of failing the call, bit 1
// asks for gzip and inflates it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "exchange/http_client.h"

namespace {

constexpr std::size_t kReplyLimit_bytes = 1024;

// Accepts one connection at a time, reads the request's head, sends the reply set
// for this input and closes its side; then waits for the client to close.
class Peer {
 public:
  Peer() {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 4) != 0) {
      std::abort();
    }
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    url_ = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/x";
    std::thread([this] { serve(); }).detach();  // lives as long as the process
  }

  const std::string& url() const { return url_; }
  void set_reply(std::string reply) {
    std::lock_guard lock(mutex_);
    reply_ = std::move(reply);
  }

 private:
  void serve() {
    for (;;) {
      const int fd = ::accept(listen_fd_, nullptr, nullptr);
      if (fd < 0) continue;
      std::string head;
      char buf[4096];
      while (head.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        head.append(buf, static_cast<std::size_t>(n));
      }
      std::string reply;
      {
        std::lock_guard lock(mutex_);
        reply = reply_;
      }
      (void)::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
      ::shutdown(fd, SHUT_WR);
      while (::recv(fd, buf, sizeof buf, 0) > 0) {
      }
      ::close(fd);
    }
  }

  int listen_fd_ = -1;
  std::string url_;
  std::mutex mutex_;
  std::string reply_;
};

quolva::exchange::HttpClientSettings settings_for(unsigned flags) {
  quolva::exchange::HttpClientSettings settings;
  settings.limits.connect_timeout_ms = 2000;
  settings.limits.stall_timeout_ms = 2000;
  settings.limits.total_timeout_ms = 5000;
  settings.reply_limit_bytes = kReplyLimit_bytes;
  settings.cut_long_replies = (flags & 1) != 0;
  settings.accept_gzip = (flags & 2) != 0;
  settings.max_idle_connections = 0;  // every reply on a connection of its own
  return settings;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Peer peer;
  static quolva::exchange::HttpClient* clients[4] = {};
  if (size == 0) return 0;
  const unsigned flags = data[0] & 3u;
  if (clients[flags] == nullptr) clients[flags] = new quolva::exchange::HttpClient(settings_for(flags), nullptr);
  peer.set_reply(std::string(reinterpret_cast<const char*>(data + 1), size - 1));

  quolva::exchange::HttpRequest request;
  request.url = peer.url();
  const auto reply = clients[flags]->perform(request);
  if (reply.ok()) {
    const int status = reply.value().status;
    // Interim replies are read past, and the body never outgrows the limit.
    if ((status >= 100 && status < 200 && status != 101) || reply.value().body.size() > kReplyLimit_bytes) {
      std::abort();
    }
  } else if (reply.error().text.empty() || reply.error().code == 0 || reply.error().http_status != 0) {
    std::abort();  // every failure has its text and its kind
  }
  return 0;
}
