// The real exchange client's depth stream against quolva-sandbox: events for every
// subscription, a chosen book arriving intact, stopping, and each way the sandbox
// can break a connection.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "client_support.h"
#include "exchange/client.h"
#include "sandbox_process.h"

namespace {

using testing_support::ClosedPort;
using testing_support::SandboxProcess;
using testing_support::ScenarioFile;
using testing_support::wait_until;
namespace json = boost::json;

// What the handlers saw, shared with them so it outlives any connection.
class Recorder {
 public:
  // The returned handler keeps a plain pointer to this Recorder, so the Recorder must be destroyed
  // after the stream that holds the handler. The same goes for on_error().
  quolva::exchange::EventHandler on_event() {
    return [this](const quolva::exchange::DepthEvent& event) {
      std::lock_guard lock(mutex_);
      events_.push_back(event);
    };
  }
  quolva::exchange::ErrorHandler on_error() {
    return [this](const quolva::Error& error) {
      std::lock_guard lock(mutex_);
      errors_.push_back(error);
      // Kept at the same index as the error and under the same lock, so the count fits the moment
      // exactly: an error that comes after seven events stores 7.
      events_at_error_.push_back(events_.size());
    };
  }

  // Returns a copy, so a test can loop over the events without the lock while a handler goes on
  // adding to the original.
  std::vector<quolva::exchange::DepthEvent> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::vector<quolva::Error> errors() const {
    std::lock_guard lock(mutex_);
    return errors_;
  }
  size_t event_count() const {
    std::lock_guard lock(mutex_);
    return events_.size();
  }
  size_t error_count() const {
    std::lock_guard lock(mutex_);
    return errors_.size();
  }
  // Events received before the first error.
  size_t events_at_first_error() const {
    std::lock_guard lock(mutex_);
    // Zero has two meanings here, no error yet or an error before any event, so a caller waits for
    // an error first.
    return events_at_error_.empty() ? 0 : events_at_error_[0];
  }
  std::set<std::string> symbols() const {
    std::lock_guard lock(mutex_);
    std::set<std::string> seen;
    for (const quolva::exchange::DepthEvent& e : events_) seen.insert(e.symbol);
    return seen;
  }

 private:
  // Mutable so that the const readers can lock it too; the handlers may run while a test is
  // reading.
  mutable std::mutex mutex_;
  std::vector<quolva::exchange::DepthEvent> events_;
  std::vector<quolva::Error> errors_;
  std::vector<size_t> events_at_error_;
};

class ClientStreamTest : public ::testing::Test {
 protected:
  // The members depend on each other in their order of declaration: the scenario file must exist
  // before the sandbox is given its path, and the configuration takes its URLs from the sandbox.
  // Reordering the declarations would change the order of initialisation, whatever this list says.
  ClientStreamTest()
      : scenario_(R"({"tick_ms":20})"),
        sandbox_(scenario_.path()),
        config_(testing_support::client_config(sandbox_)) {}

  void SetUp() override { ASSERT_TRUE(sandbox_.started()) << sandbox_.error(); }

  // Opens a stream of `symbols` and waits for its first event.
  std::shared_ptr<quolva::exchange::DepthStream> open(const std::vector<std::string>& symbols) {
    quolva::exchange::Subscriptions subscriptions;
    for (const std::string& s : symbols) subscriptions[s] = "5";
    // This client is destroyed when open() returns, so the tests work with a stream that has
    // outlived its client.
    auto client = quolva::exchange::make_client(config_);
    auto stream = client->open_depth_stream(subscriptions, recorder_.on_event(),
                                            recorder_.on_error());
    // ASSERT macros need a function returning void, so a failure is recorded here and a null
    // pointer returned. Callers must check the pointer before using it.
    EXPECT_TRUE(stream.ok()) << stream.error().text;
    if (!stream.ok()) return nullptr;
    EXPECT_TRUE(wait_until([&] { return recorder_.event_count() > 0; }));
    return stream.value();
  }

  // A failed ASSERT leaves only this function: the test is marked as failed but carries on after
  // the call.
  void post_ok(const std::string& path, const std::string& body) {
    auto r = sandbox_.post_json(path, body);
    ASSERT_EQ(r.status, 200) << path << " " << body << ": " << r.body;
  }

  ScenarioFile scenario_;
  SandboxProcess sandbox_;
  quolva::exchange::ClientConfig config_;
  Recorder recorder_;  // declared before any stream a test holds, so it outlives it
};

TEST_F(ClientStreamTest, EventsArriveForEverySymbolUntilStopped) {
  auto stream = open({"BTCUSDT", "ETHUSDT"});
  ASSERT_TRUE(stream);
  // The sandbox's own view: both symbols must share a single connection.
  json::value streams = json::parse(sandbox_.get("/sandbox/streams").body);
  EXPECT_EQ(streams.at("connections").as_int64(), 1);
  std::set<std::string> names;
  for (const json::value& name : streams.at("streams").at(0).as_array())
    names.insert(std::string(name.as_string()));
  // A stream name is the symbol in lower case, "@depth" and the level count of the subscription,
  // so BTCUSDT with "5" gives btcusdt@depth5. Comparing sets leaves the order of the names open.
  EXPECT_EQ(names, (std::set<std::string>{"btcusdt@depth5", "ethusdt@depth5"}));

  // open() waits for one event only, which may belong to either symbol, so the second symbol needs
  // a wait of its own.
  ASSERT_TRUE(wait_until([&] { return recorder_.symbols().size() == 2; }));
  EXPECT_EQ(recorder_.symbols(), (std::set<std::string>{"BTCUSDT", "ETHUSDT"}));
  for (const quolva::exchange::DepthEvent& e : recorder_.events()) {
    EXPECT_GT(e.last_update_id, 0);
    EXPECT_EQ(e.bids.size(), 5u) << e.symbol;
    EXPECT_EQ(e.asks.size(), 5u) << e.symbol;
  }

  post_ok("/sandbox/depth", R"({"symbol":"ETHUSDT",
      "bids":[["2301.5","1"],["2301.25","2"],["2300","3.5"],["2299.99","4"],["2299","5"]],
      "asks":[["2302","0.1"],["2302.01","0.2"],["2303","0.3"],["2304","0.4"],["2310.5","0.5"]]})");
  // Recognises the posted book by its best bid. Prices are compared as strings, and the posted
  // "2301.5" arrives with eight decimals.
  auto is_chosen = [](const quolva::exchange::DepthEvent& e) {
    return e.symbol == "ETHUSDT" && !e.bids.empty() && e.bids[0].price == "2301.50000000";
  };
  // Events of the earlier book may still arrive after the post, so this looks for the chosen one
  // among all that were recorded.
  ASSERT_TRUE(wait_until([&] {
    for (const quolva::exchange::DepthEvent& e : recorder_.events())
      if (is_chosen(e)) return true;
    return false;
  }));
  for (const quolva::exchange::DepthEvent& e : recorder_.events()) {
    if (!is_chosen(e)) continue;
    const std::vector<std::pair<std::string, std::string>> bids = {
        {"2301.50000000", "1.00000000"}, {"2301.25000000", "2.00000000"},
        {"2300.00000000", "3.50000000"}, {"2299.99000000", "4.00000000"},
        {"2299.00000000", "5.00000000"}};
    const std::vector<std::pair<std::string, std::string>> asks = {
        {"2302.00000000", "0.10000000"}, {"2302.01000000", "0.20000000"},
        {"2303.00000000", "0.30000000"}, {"2304.00000000", "0.40000000"},
        {"2310.50000000", "0.50000000"}};
    ASSERT_EQ(e.bids.size(), bids.size());
    ASSERT_EQ(e.asks.size(), asks.size());
    // One index serves both sides because each list has five levels and the sizes were asserted
    // above. Comparing by position also checks the order of the levels.
    for (size_t i = 0; i < bids.size(); ++i) {
      EXPECT_EQ(e.bids[i].price, bids[i].first) << i;
      EXPECT_EQ(e.bids[i].qty, bids[i].second) << i;
      EXPECT_EQ(e.asks[i].price, asks[i].first) << i;
      EXPECT_EQ(e.asks[i].qty, asks[i].second) << i;
    }
    break;
  }

  EXPECT_TRUE(stream->stop());
  EXPECT_TRUE(wait_until([&] { return stream->done(); }));
  stream->wait_done();
  EXPECT_TRUE(stream->done());
  // A stop the caller asked for is not an error, so the error handler must have stayed silent.
  EXPECT_EQ(recorder_.error_count(), 0u);
  // The connection has ended: a second stop is refused at once.
  EXPECT_FALSE(stream->stop());
  // Polled, because the sandbox may notice the closed connection a little later than the client.
  EXPECT_TRUE(wait_until([&] {
    return json::parse(sandbox_.get("/sandbox/streams").body).at("connections").as_int64() == 0;
  }));
}

// Each fault the sandbox can put on a live connection ends it with exactly one
// error handler call; afterwards stop() is refused at once.
TEST_F(ClientStreamTest, BrokenConnectionReportsOnceAndEnds) {
  struct Case {
    const char* fault;
    const char* error_part;  // what the text must say, so the cause is not mistaken
  };
  // The 1000 ms in the last text is the stream_silence_timeout_ms set by client_config(). That
  // case stands last and its fault is switched off after the loop, so no other case has to open a
  // stream under it.
  const Case cases[] = {
      {R"({"drop_streams":true})", "depth stream: read: "},
      {R"({"shutdown_notice":true})", "server shutdown notice"},
      {R"({"silent":true})", "silent for 1000 ms"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    // A new Recorder for each case starts the counts at zero. It is declared before the stream, so
    // it is destroyed after it.
    Recorder recorder;
    auto client = quolva::exchange::make_client(config_);
    auto opened = client->open_depth_stream({{"BTCUSDT", "5"}}, recorder.on_event(),
                                            recorder.on_error());
    ASSERT_TRUE(opened.ok()) << opened.error().text;
    std::shared_ptr<quolva::exchange::DepthStream> stream = opened.value();
    // The fault must hit a connection that is already delivering, not one still being set up.
    ASSERT_TRUE(wait_until([&] { return recorder.event_count() > 0; }));

    post_ok("/sandbox/fault", c.fault);
    // Fatal on purpose: if the stream did not end within the 10 s limit of wait_until(),
    // wait_done() below could block the test.
    ASSERT_TRUE(wait_until([&] { return stream->done(); }));
    stream->wait_done();
    // done(): no handler runs again, so the count is final.
    ASSERT_EQ(recorder.error_count(), 1u);
    EXPECT_NE(recorder.errors()[0].text.find(c.error_part), std::string::npos)
        << recorder.errors()[0].text;
    EXPECT_FALSE(stream->stop());
    stream.reset();  // destroying an ended stream must not hang or call a handler
    EXPECT_EQ(recorder.error_count(), 1u);
  }
  post_ok("/sandbox/fault", R"({"silent":false})");
}

TEST_F(ClientStreamTest, GarbageFrameIsReportedAndTheStreamGoesOn) {
  auto stream = open({"BTCUSDT"});
  ASSERT_TRUE(stream);
  post_ok("/sandbox/fault", R"({"garbage":true})");
  ASSERT_TRUE(wait_until([&] { return recorder_.error_count() > 0; }));
  // Counts from the moment of the error, not from now, so events that came in between are
  // included: with 4 events before the error, the wait ends at 7.
  const size_t before = recorder_.events_at_first_error();
  EXPECT_TRUE(wait_until([&] { return recorder_.event_count() >= before + 3; }));
  EXPECT_EQ(recorder_.error_count(), 1u);
  // Unlike the faults above, an unreadable frame costs one error call and leaves the connection
  // open, so stop() is still accepted.
  EXPECT_FALSE(stream->done());
  EXPECT_TRUE(stream->stop());
  stream->wait_done();
  EXPECT_EQ(recorder_.error_count(), 1u);
}

TEST_F(ClientStreamTest, DroppingALiveHandleClosesTheConnectionQuietly) {
  auto stream = open({"BTCUSDT"});
  ASSERT_TRUE(stream);
  stream.reset();
  EXPECT_EQ(recorder_.error_count(), 0u);
  // Read after the reset, since events may arrive until the handle is gone. The count must then
  // stay the same until the sandbox has seen the connection close.
  const size_t events = recorder_.event_count();
  EXPECT_TRUE(wait_until([&] {
    return json::parse(sandbox_.get("/sandbox/streams").body).at("connections").as_int64() == 0;
  }));
  EXPECT_EQ(recorder_.event_count(), events);
}

TEST_F(ClientStreamTest, OpeningAgainstAClosedPortFailsWithoutHandlers) {
  ClosedPort closed;
  ASSERT_NE(closed.port(), 0);
  // Changes only this test's configuration, as GoogleTest builds a new fixture for each test.
  config_.stream_url = "ws://127.0.0.1:" + std::to_string(closed.port());
  auto client = quolva::exchange::make_client(config_);
  auto stream =
      client->open_depth_stream({{"BTCUSDT", "5"}}, recorder_.on_event(), recorder_.on_error());
  // The failure comes back as the result of the call itself, so the handlers must not report it a
  // second time.
  ASSERT_FALSE(stream.ok());
  EXPECT_FALSE(stream.error().text.empty());
  EXPECT_EQ(recorder_.error_count(), 0u);
  EXPECT_EQ(recorder_.event_count(), 0u);
}

}  // namespace
