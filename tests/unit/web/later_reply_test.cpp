// Replies that their handler leaves for later (Call::answer_later): written when they
// are finished, from whatever thread, while the connection holds no worker.
#include "web/server.h"

#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <gtest/gtest.h>

namespace quolva::web {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

struct Reply {
  int status = 0;  // 0: none (the connection closed)
  std::string body;
  std::string content_type;
};

Reply get(int port, const std::string& target) {
  try {
    asio::io_context ioc;
    beast::tcp_stream stream(ioc);
    stream.expires_after(std::chrono::seconds(10));
    stream.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)));
    http::request<http::string_body> req(http::verb::get, target, 11);
    req.set(http::field::host, "127.0.0.1");
    http::write(stream, req);
    beast::flat_buffer buffer;
    http::response<http::string_body> res;
    http::read(stream, buffer, res);
    return {static_cast<int>(res.result_int()), res.body(), std::string(res[http::field::content_type])};
  } catch (const std::exception&) {
    return {};
  }
}

// A server whose routes leave their replies for later, and the replies they left.
class LaterReplies : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto wait = [](const Request&) { return true; };
    // Left for later, finished by the test.
    routes_.add("/later", [this](Call& call) {
      call.response.set(http::field::content_type, "application/json");
      std::lock_guard lock(mutex_);
      waiting_.push_back(call.answer_later());
    }, wait);
    // Finished by the handler itself, before it returns.
    routes_.add("/at-once", [](Call& call) {
      call.answer_later().finish([](Response& res) { res.body() = "finished in the handler"; });
      call.response.set(http::field::content_type, "text/plain");
    }, wait);
    // Left for later and dropped.
    routes_.add("/dropped", [](Call& call) { (void)call.answer_later(); }, wait);
    routes_.add("/now", [](Call& call) { call.response.body() = "now"; }, wait);
    server_ = std::make_unique<Server>(ServerOptions{}, routes_);
    const auto port = server_->start({});
    ASSERT_TRUE(port.ok()) << port.error().text;
    port_ = port.value();
  }

  // Waits until `count` replies wait for the test.
  bool waiting(std::size_t count) {
    for (int i = 0; i < 500; ++i) {
      {
        std::lock_guard lock(mutex_);
        if (waiting_.size() >= count) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  LaterReply waiting_reply(std::size_t i) {
    std::lock_guard lock(mutex_);
    return waiting_.at(i);
  }

  Routes routes_;
  std::unique_ptr<Server> server_;
  int port_ = 0;
  std::mutex mutex_;
  std::vector<LaterReply> waiting_;
};

TEST_F(LaterReplies, AreWrittenWhenFinishedAndHoldNoWorkerMeanwhile) {
  // More replies wait than the server has workers.
  std::vector<std::future<Reply>> later;
  for (int i = 0; i < Server::kWorkers + 1; ++i) {
    later.push_back(std::async(std::launch::async, [&] { return get(port_, "/later"); }));
  }
  ASSERT_TRUE(waiting(later.size()));
  EXPECT_EQ(get(port_, "/now").body, "now");
  for (auto& reply : later) EXPECT_EQ(reply.wait_for(std::chrono::seconds(0)), std::future_status::timeout);

  for (std::size_t i = 0; i < later.size(); ++i) {
    std::thread([reply = waiting_reply(i), i] {
      reply.finish([i](Response& res) { res.body() = "reply " + std::to_string(i); });
      // Only the first finish counts.
      reply.finish([](Response& res) { res.body() = "twice"; });
    }).join();
  }
  // Each connection gets one of the replies, whichever its handler left.
  std::vector<std::string> bodies;
  std::vector<std::string> expected;
  for (std::size_t i = 0; i < later.size(); ++i) {
    const Reply reply = later[i].get();
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.content_type, "application/json") << "the handler's headers stay";
    bodies.push_back(reply.body);
    expected.push_back("reply " + std::to_string(i));
  }
  std::sort(bodies.begin(), bodies.end());
  EXPECT_EQ(bodies, expected);
}

TEST_F(LaterReplies, AReplyFinishedBeforeItsHandlerReturnsWaitsForIt) {
  const Reply reply = get(port_, "/at-once");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "finished in the handler");
  EXPECT_EQ(reply.content_type, "text/plain");
}

TEST_F(LaterReplies, AReplyDroppedUnfinishedIsAnswered500) {
  EXPECT_EQ(get(port_, "/dropped").status, 500);
}

TEST_F(LaterReplies, AReplyFinishedAfterTheServerStoppedGoesNowhere) {
  auto later = std::async(std::launch::async, [&] { return get(port_, "/later"); });
  ASSERT_TRUE(waiting(1));
  server_->stop();
  EXPECT_EQ(later.get().status, 0);
  waiting_reply(0).finish([](Response& res) { res.body() = "too late"; });
  server_.reset();
  std::lock_guard lock(mutex_);
  waiting_.clear();  // the last copy goes after the server: nothing to answer
}

}  // namespace
}  // namespace quolva::web
