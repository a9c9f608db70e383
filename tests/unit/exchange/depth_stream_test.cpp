/*
 * Runs real websocket connections over loopback between open_combined_stream and a small server
 * that plays a script given by each test. The server works on its own thread, while the client's
 * handlers store events and errors in a Recorder, whose mutex and condition variable let the test
 * thread wait for them. The tests cover delivery in order, the ways a connection can end, stopping
 * or dropping the stream from outside and from a handler, and failures to open. In most tests the
 * server is declared before the stream, so the client leaves first and the server's script can
 * finish.
 */
#include "exchange/depth_stream.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace quolva::exchange {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using ::testing::HasSubstr;
using ServerWs = websocket::stream<tcp::socket>;

constexpr auto kWait = std::chrono::seconds(10);  // only reached when a test fails

// Only the stream name and the id vary; the levels are fixed. The name is pasted in unescaped, so
// it must not contain quotes or backslashes.
std::string depth_message(const std::string& stream, int64_t id) {
  return R"({"stream":")" + stream + R"(","data":{"lastUpdateId":)" + std::to_string(id) +
         R"(,"bids":[["100.5","1"]],"asks":[["101","2"]]}})";
}

// Reads (answering pings and the close handshake) until the client goes away.
void drain(ServerWs& ws) {
  beast::flat_buffer buffer;
  boost::system::error_code ec;
  while (!ec) {
    // A read appends to the buffer, so without this the messages would pile up in it.
    buffer.clear();
    ws.read(buffer, ec);
  }
}

// A one-connection websocket server on 127.0.0.1 that runs a script against the
// client once the upgrade is done, on its own thread.
class ScriptedServer {
 public:
  using Script = std::function<void(ServerWs&)>;

  // Port 0 lets the system pick a free port. The acceptor is already listening when the
  // constructor returns, so a client may connect before the thread reaches accept.
  explicit ScriptedServer(Script script)
      : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
        script_(std::move(script)),
        thread_([this] { serve(); }) {}

  // The join waits for the script to return. A script that ends in drain() returns only once the
  // client has gone, so a stream that is still open must be destroyed before its server.
  ~ScriptedServer() {
    if (!accepted_) {
      // Nobody connected: knock once so the blocking accept returns.
      boost::system::error_code ec;
      // The knocking socket closes at the end of this block, before the join. The read in serve()
      // then fails and the thread ends without running the script.
      tcp::socket knock(io_);
      knock.connect(acceptor_.local_endpoint(), ec);
    }
    thread_.join();
  }

  std::string url() const {
    return "ws://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port());
  }
  // The upgrade request the client sent; valid once the script runs.
  const http::request<http::string_body>& request() const { return request_; }

 private:
  void serve() {
    boost::system::error_code ec;
    tcp::socket socket(io_);
    acceptor_.accept(socket, ec);
    // Set even when accept failed: the thread is past the blocking call either way, so the
    // destructor need not knock.
    accepted_ = true;
    if (ec) return;
    ServerWs ws(std::move(socket));
    beast::flat_buffer buffer;
    // Reading the upgrade request separately keeps it in request_ for the test to inspect;
    // ws.accept then answers that same request.
    http::read(ws.next_layer(), buffer, request_, ec);
    if (ec) return;
    ws.accept(request_, ec);
    if (ec) return;
    script_(ws);
  }

  asio::io_context io_;
  tcp::acceptor acceptor_;
  Script script_;
  http::request<http::string_body> request_;
  std::atomic<bool> accepted_{false};
  // Must stay the last member: members are initialised in the order of declaration, and the thread
  // uses all the others as soon as it starts.
  std::thread thread_;
};

// Collects what the handlers receive and lets the test wait for it.
class Recorder {
 public:
  // The handler keeps a pointer to this recorder, so the recorder must outlive the stream. The
  // fixture owns it, while the streams are locals of the test bodies.
  EventHandler on_event() {
    return [this](const DepthEvent& e) {
      std::lock_guard lock(mutex_);
      events_.push_back(e);
      cv_.notify_all();
      // Runs with mutex_ held, so after_event must not call the recorder's own methods, which
      // would lock it again. In return, a waiter that sees this event also knows that after_event
      // has finished.
      if (after_event) after_event(e);
    };
  }
  ErrorHandler on_error() {
    return [this](const Error& e) {
      std::lock_guard lock(mutex_);
      errors_.push_back(e.text);
      cv_.notify_all();
    };
  }
  // Gives false when the time runs out. Events that came before the call count too, and so does
  // any surplus, which is why tests that need an exact number check the size afterwards.
  bool wait_events(std::size_t n) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, kWait, [&] { return events_.size() >= n; });
  }
  bool wait_errors(std::size_t n) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, kWait, [&] { return errors_.size() >= n; });
  }
  // Returns a copy made under the lock, so the test can look through it while the connection
  // thread adds more.
  std::vector<DepthEvent> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::vector<std::string> errors() {
    std::lock_guard lock(mutex_);
    return errors_;
  }

  std::function<void(const DepthEvent&)> after_event;  // set before opening

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<DepthEvent> events_;
  std::vector<std::string> errors_;
};

class DepthStreamTest : public ::testing::Test {
 protected:
  Result<std::shared_ptr<DepthStream>> open(const std::string& url,
                                            Subscriptions subscriptions = {{"BTCUSDT", "5"}}) {
    ClientConfig config;
    config.stream_url = url;
    config.connect_timeout_ms = 2000;
    config.stream_silence_timeout_ms = silence_timeout_ms;
    return open_combined_stream(config, subscriptions, recorder.on_event(), recorder.on_error());
  }

  // Read by open(), so a test must change it before opening.
  int silence_timeout_ms = 10000;
  Recorder recorder;
};

TEST_F(DepthStreamTest, EventsArriveInOrderWithTheirSymbols) {
  ScriptedServer server([](ServerWs& ws) {
    ws.text(true);
    // The temporary string lives until the end of the statement, which is long enough because this
    // write blocks until the message is sent.
    ws.write(asio::buffer(depth_message("btcusdt@depth5", 1)));
    ws.write(asio::buffer(depth_message("ethusdt@depth5", 2)));
    ws.write(asio::buffer(std::string(R"({"result":null,"id":1})")));  // skipped
    ws.write(asio::buffer(depth_message("btcusdt@depth5", 3)));
    drain(ws);
  });
  auto stream = open(server.url(), {{"BTCUSDT", "5"}, {"ETHUSDT", "5"}});
  ASSERT_TRUE(stream.ok()) << stream.error().text;
  ASSERT_TRUE(recorder.wait_events(3));

  const auto events = recorder.events();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].symbol, "BTCUSDT");
  EXPECT_EQ(events[0].last_update_id, 1);
  EXPECT_EQ(events[1].symbol, "ETHUSDT");
  EXPECT_EQ(events[1].last_update_id, 2);
  EXPECT_EQ(events[2].symbol, "BTCUSDT");
  EXPECT_EQ(events[2].last_update_id, 3);
  ASSERT_EQ(events[2].asks.size(), 1u);
  EXPECT_EQ(events[2].asks[0].price, "101");

  EXPECT_EQ(server.request().target(), "/stream?streams=btcusdt@depth5/ethusdt@depth5");
  EXPECT_EQ(server.request()[http::field::host], server.url().substr(5));

  // The first stop of a live stream reports true, and the end it brings about is not an error.
  EXPECT_TRUE(stream.value()->stop());
  stream.value()->wait_done();
  EXPECT_TRUE(stream.value()->done());
  EXPECT_TRUE(recorder.errors().empty());
}

TEST_F(DepthStreamTest, GarbageFrameIsReportedAndTheStreamGoesOn) {
  ScriptedServer server([](ServerWs& ws) {
    ws.write(asio::buffer(depth_message("btcusdt@depth5", 1)));
    ws.write(asio::buffer(std::string("garbage{")));
    ws.write(asio::buffer(depth_message("btcusdt@depth5", 2)));
    drain(ws);
  });
  auto stream = open(server.url());
  ASSERT_TRUE(stream.ok()) << stream.error().text;
  ASSERT_TRUE(recorder.wait_events(2));

  // The garbage went out before the second good message, so its error must be recorded by now and
  // needs no wait of its own.
  EXPECT_EQ(recorder.events()[1].last_update_id, 2);
  ASSERT_EQ(recorder.errors().size(), 1u);
  EXPECT_THAT(recorder.errors()[0], HasSubstr("syntax error"));
  EXPECT_FALSE(stream.value()->done());
  EXPECT_TRUE(stream.value()->stop());
  stream.value()->wait_done();
  EXPECT_EQ(recorder.errors().size(), 1u);
}

// One way for a connection to end and a part of the error it must cause.
struct EndCase {
  const char* name;
  std::function<void(ServerWs&)> end;  // what the server does after one event
  const char* error_part;
};

// WithParamInterface adds only the parameter. TestWithParam would bring in a second
// ::testing::Test base beside the one from DepthStreamTest.
class DepthStreamEnd : public DepthStreamTest, public ::testing::WithParamInterface<EndCase> {};

// However the connection ends, the error handler hears of it exactly once, and a
// later stop finds nothing to stop.
TEST_P(DepthStreamEnd, ReportsOneErrorAndFinishes) {
  ScriptedServer server([end = GetParam().end](ServerWs& ws) {
    ws.write(asio::buffer(depth_message("btcusdt@depth5", 1)));
    end(ws);
  });
  auto stream = open(server.url());
  ASSERT_TRUE(stream.ok()) << stream.error().text;
  // Nobody calls stop here: the wait returns because the connection ended by itself.
  stream.value()->wait_done();

  EXPECT_TRUE(stream.value()->done());
  EXPECT_EQ(recorder.events().size(), 1u);
  ASSERT_EQ(recorder.errors().size(), 1u);
  EXPECT_THAT(recorder.errors()[0], HasSubstr(GetParam().error_part));
  EXPECT_FALSE(stream.value()->stop());
  EXPECT_EQ(recorder.errors().size(), 1u);
}

// The first two cases end the connection from the server's side, without and with a websocket
// close. In the third the server only sends the notice and keeps reading, so the client itself has
// to leave, or wait_done would not return.
INSTANTIATE_TEST_SUITE_P(
    Table, DepthStreamEnd,
    ::testing::Values(
        EndCase{"ServerDropsTheSocket",
                [](ServerWs& ws) { ws.next_layer().close(); }, "depth stream"},
        EndCase{"ServerClosesTheWebsocket",
                [](ServerWs& ws) {
                  ws.close(websocket::close_code::going_away);
                },
                "closed by the server"},
        EndCase{"ServerShutdownNotice",
                [](ServerWs& ws) {
                  ws.write(asio::buffer(std::string(
                      R"({"stream":"!serverShutdown","data":{"e":"serverShutdown","E":1770123456789}})")));
                  drain(ws);
                },
                "shutdown"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(DepthStreamTest, SilentServerTimesOut) {
  silence_timeout_ms = 200;
  // The server keeps reading and sends no message, so the connection stays open and only the
  // silence limit, 200 ms here, can end it.
  ScriptedServer server([](ServerWs& ws) { drain(ws); });
  auto stream = open(server.url());
  ASSERT_TRUE(stream.ok()) << stream.error().text;
  stream.value()->wait_done();

  ASSERT_EQ(recorder.errors().size(), 1u);
  EXPECT_THAT(recorder.errors()[0], HasSubstr("silent"));
  EXPECT_FALSE(stream.value()->stop());
}

TEST_F(DepthStreamTest, ServerPingIsAnswered) {
  // Declared before the server so that it outlives the server's thread, which the destructor
  // joins.
  std::promise<std::string> pong;
  ScriptedServer server([&pong](ServerWs& ws) {
    ws.control_callback([&pong](websocket::frame_type kind, beast::string_view payload) {
      // The callback also receives the close frame that follows the stop, and a second set_value
      // would throw.
      if (kind == websocket::frame_type::pong) pong.set_value(std::string(payload));
    });
    ws.ping("are you there");
    // Control frames are handled only while a read is running, so the pong reaches the callback
    // from inside this call.
    drain(ws);
  });
  auto stream = open(server.url());
  ASSERT_TRUE(stream.ok()) << stream.error().text;
  auto answer = pong.get_future();
  ASSERT_EQ(answer.wait_for(kWait), std::future_status::ready);
  EXPECT_EQ(answer.get(), "are you there");
  EXPECT_TRUE(stream.value()->stop());
  stream.value()->wait_done();
  EXPECT_TRUE(recorder.errors().empty());
}

// A handler runs on the connection thread; a stop from there cannot wait for
// the watcher on the same thread, yet must still be taken.
TEST_F(DepthStreamTest, StopFromInsideAHandlerIsTaken) {
  std::promise<void> go;
  ScriptedServer server([&go](ServerWs& ws) {
    // Holds back the first message until the test has stored the handle; otherwise the handler
    // could call stop through a null pointer.
    go.get_future().wait();
    ws.write(asio::buffer(depth_message("btcusdt@depth5", 1)));
    ws.write(asio::buffer(depth_message("btcusdt@depth5", 2)));
    drain(ws);
  });
  std::shared_ptr<DepthStream> handle;
  // -1 means that no handler has run yet, 1 that the stop was taken, 0 that there was nothing to
  // stop.
  std::atomic<int> stop_result{-1};
  recorder.after_event = [&](const DepthEvent&) {
    if (stop_result == -1) stop_result = handle->stop() ? 1 : 0;
  };
  auto stream = open(server.url());
  ASSERT_TRUE(stream.ok()) << stream.error().text;
  handle = stream.value();
  go.set_value();
  handle->wait_done();

  EXPECT_EQ(stop_result, 1);
  // The server sends two messages, but the second must not reach the handler once the first has
  // asked for the stop.
  EXPECT_EQ(recorder.events().size(), 1u);
  EXPECT_TRUE(recorder.errors().empty());
}

// The last handle dropped by a handler: the connection thread cannot join itself.
TEST_F(DepthStreamTest, DroppingTheLastHandleInsideAHandlerEndsTheConnection) {
  std::promise<void> go;
  std::promise<void> client_gone;
  {
    ScriptedServer server([&go, &client_gone](ServerWs& ws) {
      go.get_future().wait();
      ws.write(asio::buffer(depth_message("btcusdt@depth5", 1)));
      ws.write(asio::buffer(depth_message("btcusdt@depth5", 2)));
      drain(ws);
      // Reached only after drain() returns, so it tells the test that the client really let go of
      // the connection.
      client_gone.set_value();
    });
    std::shared_ptr<DepthStream> handle;
    // Runs on the first event. The second message must find no handler to call, hence the single
    // event expected at the end.
    recorder.after_event = [&handle](const DepthEvent&) { handle.reset(); };
    auto stream = open(server.url());
    ASSERT_TRUE(stream.ok()) << stream.error().text;
    handle = std::move(stream.value());
    // Leaves handle as the test's only reference, so the reset in the handler drops the last one.
    // This has to happen before go releases the server.
    stream = Error{"moved"};
    go.set_value();
    ASSERT_EQ(client_gone.get_future().wait_for(kWait), std::future_status::ready);
  }
  EXPECT_EQ(recorder.events().size(), 1u);
  EXPECT_TRUE(recorder.errors().empty());
}

TEST_F(DepthStreamTest, DestroyingAnOpenStreamEndsItWithoutAnError) {
  ScriptedServer server([](ServerWs& ws) {
    ws.write(asio::buffer(depth_message("btcusdt@depth5", 1)));
    drain(ws);
  });
  auto stream = open(server.url());
  ASSERT_TRUE(stream.ok()) << stream.error().text;
  // Makes sure the stream is in full use, not just opened, when its handle is dropped.
  ASSERT_TRUE(recorder.wait_events(1));
  stream = Error{"released"};  // drops the only handle
  EXPECT_TRUE(recorder.errors().empty());
}

TEST_F(DepthStreamTest, OpeningFailuresReturnAnErrorAndCallNoHandler) {
  // Finds a port where nobody listens: the system assigns one, and the acceptor closes at the end
  // of the block.
  std::string closed_port_url;
  {
    asio::io_context io;
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    closed_port_url = "ws://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port());
  }
  const struct {
    std::string url;
    const char* error_part;
  } cases[] = {
      {closed_port_url, "connect: Connection refused"},
      {"http://127.0.0.1:1", "scheme"},
      {"ws://bad url", "stream_url"},
  };
  for (const auto& c : cases) {
    auto stream = open(c.url);
    ASSERT_FALSE(stream.ok()) << c.url;
    EXPECT_THAT(stream.error().text, HasSubstr(c.error_part)) << c.url;
  }
  // A failed opening is told through the returned result alone; the handlers belong to streams
  // that did open.
  EXPECT_TRUE(recorder.events().empty());
  EXPECT_TRUE(recorder.errors().empty());
}

TEST_F(DepthStreamTest, DeclinedUpgradeNamesTheHttpStatus) {
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  // A plain HTTP server that answers the upgrade request with an ordinary 404, so the connection
  // succeeds and only the handshake fails.
  std::thread server([&] {
    tcp::socket socket(io);
    acceptor.accept(socket);
    beast::flat_buffer buffer;
    http::request<http::string_body> request;
    http::read(socket, buffer, request);
    http::response<http::string_body> response(http::status::not_found, request.version());
    response.body() = "no such stream";
    // Sets Content-Length from the body, so the client can tell where the reply ends.
    response.prepare_payload();
    http::write(socket, response);
  });
  auto stream = open("ws://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()));
  // Joined before the assertions: a failing ASSERT returns from the test, and destroying a thread
  // that is still joinable terminates the program.
  server.join();
  ASSERT_FALSE(stream.ok());
  EXPECT_THAT(stream.error().text, HasSubstr("websocket handshake"));
  EXPECT_THAT(stream.error().text, HasSubstr("HTTP 404"));
}

}  // namespace
}  // namespace quolva::exchange
