#include "web/connection_table.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace quolva::web {
namespace {

using Phase = ConnectionTable::Phase;
using std::chrono::milliseconds;
using std::chrono::seconds;

// A connection that only remembers being told to close; it leaves when the test says.
struct FakeConnection : ConnectionTable::Member {
  std::string source;
  bool closed = false;
  void close() override { closed = true; }
};

// A table and its members, as the server's I/O thread would fill it.
class Crowd {
 public:
  ConnectionTable table;
  const ConnectionTable::Clock::time_point t0 = ConnectionTable::Clock::time_point{} + std::chrono::hours(1);

  ~Crowd() {
    for (auto& c : members_) table.leave(c.get());
  }
  // A newcomer from `source` at `at`: nullptr when refused.
  FakeConnection* arrive(const std::string& source, ConnectionTable::Clock::time_point at) {
    if (!table.make_room(source, at)) return nullptr;
    auto& c = members_.emplace_back(std::make_unique<FakeConnection>());
    c->source = source;
    table.join(c.get(), source, at);
    return c.get();
  }
  // `n` from `source`, each in `phase` since `at`.
  std::vector<FakeConnection*> arrive_many(const std::string& source, std::size_t n, Phase phase,
                                           ConnectionTable::Clock::time_point at) {
    std::vector<FakeConnection*> out;
    for (std::size_t i = 0; i < n; ++i) {
      FakeConnection* c = arrive(source, at);
      EXPECT_NE(c, nullptr) << source << " " << i;
      if (c == nullptr) break;
      table.set_phase(c, phase, at);
      out.push_back(c);
    }
    return out;
  }
  std::size_t closed_from(const std::string& source) const {
    std::size_t n = 0;
    for (const auto& c : members_) n += c->source == source && c->closed;
    return n;
  }
  // The closed members end, as their sockets' handlers would.
  void reap() {
    std::erase_if(members_, [&](const auto& c) {
      if (c->closed) table.leave(c.get());
      return c->closed;
    });
  }

 private:
  std::vector<std::unique_ptr<FakeConnection>> members_;
};

TEST(ConnectionTable, ASourceAtItsCapReplacesOneOfItsOwnThatMayGoOrIsRefused) {
  struct Case {
    const char* name;
    Phase phase;
    milliseconds in_phase;
    bool admitted;
  };
  const Case cases[] = {
      {"its own waiting for a request", Phase::kReading, milliseconds(0), true},
      {"its own stuck writing past the grace", Phase::kWriting, milliseconds(2000), true},
      {"its own writing within the grace", Phase::kWriting, milliseconds(1999), false},
      {"its own being answered", Phase::kHandling, milliseconds(60000), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Crowd crowd;
    crowd.arrive_many("10.0.0.2", ConnectionTable::kMaxPerSource, c.phase, crowd.t0);
    crowd.arrive("10.0.0.9", crowd.t0);
    const auto now = crowd.t0 + c.in_phase;
    EXPECT_EQ(crowd.arrive("10.0.0.2", now) != nullptr, c.admitted);
    EXPECT_EQ(crowd.closed_from("10.0.0.2"), c.admitted ? 1u : 0u);
    EXPECT_EQ(crowd.closed_from("10.0.0.9"), 0u) << "another source never pays for this one";
    EXPECT_EQ(crowd.table.open_from("10.0.0.2"), ConnectionTable::kMaxPerSource);
    // Other sources still get in.
    EXPECT_NE(crowd.arrive("10.0.0.3", now), nullptr);
  }
}

TEST(ConnectionTable, AFullTableClosesOneThatMayGoFromTheSourceHoldingTheMost) {
  Crowd crowd;
  const auto t0 = crowd.t0;
  // The operator's connections: one kept alive waiting longest of all, one being answered.
  FakeConnection* operator_idle = crowd.arrive("127.0.0.1", t0 - seconds(50));
  crowd.arrive_many("127.0.0.1", 1, Phase::kHandling, t0);
  // Eight sources at their cap fill the table: replies stuck on clients that never read.
  const std::size_t per_source = ConnectionTable::kMaxPerSource;
  std::vector<std::vector<FakeConnection*>> crowds;
  for (int i = 0; i < 7; ++i) {
    crowds.push_back(crowd.arrive_many("10.0.0." + std::to_string(i), per_source, Phase::kWriting, t0));
  }
  crowds.push_back(crowd.arrive_many("10.0.0.7", per_source - 2, Phase::kWriting, t0 + seconds(5)));
  ASSERT_EQ(crowd.table.open(), ConnectionTable::kMaxConnections);

  // Within the grace nothing of theirs may go: the oldest waiting one goes, the operator's.
  EXPECT_NE(crowd.arrive("192.0.2.1", t0 + seconds(1)), nullptr);
  EXPECT_TRUE(operator_idle->closed);
  crowd.reap();

  // Past the grace the longest stuck reply of a source at its cap goes, never the
  // operator's request being answered nor the younger source's.
  const auto later = t0 + seconds(3);
  std::size_t admitted = 0;
  for (int i = 0; i < 20; ++i) admitted += crowd.arrive("192.0.2." + std::to_string(10 + i), later) != nullptr;
  EXPECT_EQ(admitted, 20u);
  EXPECT_EQ(crowd.closed_from("127.0.0.1"), 0u);
  EXPECT_EQ(crowd.closed_from("10.0.0.7"), 0u);
  std::size_t closed = 0;
  for (int i = 0; i < 7; ++i) closed += crowd.closed_from("10.0.0." + std::to_string(i));
  EXPECT_EQ(closed, 20u) << "one for each newcomer";

  // Among the sources holding the most, one waiting for a request goes before a stuck
  // reply, however short it has waited.
  std::size_t heaviest = 0;
  for (std::size_t i = 1; i < 7; ++i) {
    if (crowd.table.open_from("10.0.0." + std::to_string(i)) >
        crowd.table.open_from("10.0.0." + std::to_string(heaviest))) {
      heaviest = i;
    }
  }
  FakeConnection* reader = nullptr;
  for (FakeConnection* c : crowds[heaviest]) {
    if (!c->closed) reader = c;
  }
  ASSERT_NE(reader, nullptr);
  crowd.reap();
  crowd.table.set_phase(reader, Phase::kReading, later);
  EXPECT_NE(crowd.arrive("192.0.2.99", later + milliseconds(1)), nullptr);
  EXPECT_TRUE(reader->closed);
}

TEST(ConnectionTable, WhenNoneMayGoOnlyLightSourcesGetInUpToTheHardLimit) {
  Crowd crowd;
  // A crowd that has just arrived: every reply within its grace, none may go.
  for (int i = 0; i < 16; ++i) crowd.arrive_many("10.0.0." + std::to_string(i), 16, Phase::kWriting, crowd.t0);
  ASSERT_EQ(crowd.table.open(), ConnectionTable::kMaxConnections);
  EXPECT_EQ(crowd.arrive("10.0.0.1", crowd.t0), nullptr) << "a source holding many waits its turn";
  ASSERT_EQ(crowd.arrive_many("127.0.0.1", ConnectionTable::kLightSource, Phase::kHandling, crowd.t0).size(),
            ConnectionTable::kLightSource);
  EXPECT_EQ(crowd.arrive("127.0.0.1", crowd.t0), nullptr);

  // Many light sources, every connection being answered: the table grows to its hard limit.
  const std::size_t room = ConnectionTable::kHardLimit - crowd.table.open();
  for (std::size_t i = 0; i < room / 4; ++i) crowd.arrive_many("10.1." + std::to_string(i) + ".1", 4, Phase::kHandling, crowd.t0);
  EXPECT_EQ(crowd.table.open(), ConnectionTable::kHardLimit);
  EXPECT_EQ(crowd.arrive("10.2.0.1", crowd.t0), nullptr);
  crowd.table.close_all();
  EXPECT_EQ(crowd.closed_from("10.1.0.1"), 4u);
  EXPECT_EQ(crowd.closed_from("10.0.0.3"), 16u);
}

}  // namespace
}  // namespace quolva::web
