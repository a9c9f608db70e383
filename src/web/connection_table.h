// The web server's open connections, and which of them go when clients crowd it.
//
// One source (client_source: an address, or an IPv6 /64) holds at most
// kMaxPerSource connections, well below the kMaxConnections of all sources together,
// so clients from a few addresses can never fill the table. A newcomer at its
// source's limit takes the place of one of that source's own connections if one may
// go, else it is refused. A newcomer to a full table closes one connection that may
// go, from the source holding the most: a connection waiting for a request or for
// the rest of one (the one waiting longest), else one whose reply has been stuck for
// kWriteGrace (the longest stuck), since a client that sends requests and never reads
// its replies would otherwise keep its place until the write deadline. A request
// being answered is never cut off. When none may go, a newcomer to a full table is
// let in only while its source holds fewer than kLightSource (an operator's browser
// among crowds that have just arrived, whose stuck replies are still within their
// grace), and past kHardLimit a newcomer is refused whatever the rest does. I/O
// thread only.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <string>

namespace quolva::web {

class ConnectionTable {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::size_t kMaxConnections = 256;
  static constexpr std::size_t kMaxPerSource = 32;
  static constexpr std::size_t kLightSource = 8;
  static constexpr std::size_t kHardLimit = 2 * kMaxConnections;
  static constexpr auto kWriteGrace = std::chrono::seconds(2);

  // What a connection is doing, for the choice of one to close.
  enum class Phase {
    kReading,   // waiting for a request or for the rest of one, or saying goodbye
    kHandling,  // a request being answered
    kWriting,   // a reply
  };

  // One connection as the table sees it.
  class Member {
   public:
    virtual ~Member() = default;
    // Closes the connection to make room; it leaves the table when it ends.
    virtual void close() = 0;
  };

  // Makes room for a new connection from `source`, closing the members that must go.
  // True when the newcomer may join.
  bool make_room(const std::string& source, Clock::time_point now);
  // `member` joins in phase kReading; it must leave before it is destroyed.
  void join(Member* member, const std::string& source, Clock::time_point now);
  void leave(Member* member);
  void set_phase(Member* member, Phase phase, Clock::time_point now);
  // Closes every member (at shutdown).
  void close_all();

  // Members not yet closed, in all and from `source`.
  std::size_t open() const;
  std::size_t open_from(const std::string& source) const;

 private:
  struct Entry {
    std::string source;
    Phase phase = Phase::kReading;
    Clock::time_point since;  // of the phase
    bool closed = false;      // by the table, and not yet gone
  };

  // The member that may go first, among `source`'s own when it is given; nullptr
  // when none may.
  Member* first_to_go(const std::string* source, Clock::time_point now) const;
  void close(Member* member);

  std::map<Member*, Entry> entries_;
  std::map<std::string, std::size_t> open_by_source_;  // sources with members not closed
};

}  // namespace quolva::web
