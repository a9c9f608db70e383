// Throttles password guessing.
//
// Per client address (an IPv6 address by its /64, which one host can fill): after
// kFailuresAllowed failed logins within kWindow the address is refused without a
// password check for a delay that doubles from 1 s up to 5 minutes with each
// further failure; a correct login clears the address. Over all addresses: more
// than kGlobalFailuresAllowed failures within kGlobalWindow slow every login to one
// attempt per kGlobalPace until the failures stop, so guesses spread over many
// addresses gain nothing. The table keeps only addresses with failures in their
// window or a lockout running; when it is full a new address is not recorded (the
// global budget still counts it), so a flood of new addresses cannot push out a
// lockout. Failed logins are to be logged at most once per kLogPace, with a count of
// those held back, and an address's first lockout within its window is worth telling
// the operator about, at most once per kLockoutNoticePace, with a count of the
// addresses held back. Thread-safe.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <map>
#include <optional>
#include <string>

#include "base/mutex.h"

namespace quolva::web {

class LoginThrottle {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr int kFailuresAllowed = 5;
  static constexpr auto kWindow = std::chrono::minutes(10);
  static constexpr auto kFirstDelay = std::chrono::seconds(1);
  static constexpr auto kLongestDelay = std::chrono::minutes(5);
  static constexpr std::size_t kGlobalFailuresAllowed = 30;
  static constexpr auto kGlobalWindow = std::chrono::minutes(1);
  static constexpr auto kGlobalPace = std::chrono::seconds(1);
  static constexpr auto kLogPace = std::chrono::seconds(1);
  static constexpr auto kLockoutNoticePace = std::chrono::minutes(1);
  static constexpr std::size_t kMaxAddresses = 4096;  // the table's bound

  enum class Verdict {
    kCheck,          // check the password
    kRefuseFirst,    // refuse: this address is locked out; the first refusal of its lockout (worth logging)
    kRefuse,         // refuse again
    kSlowedFirst,    // refuse: all logins are slowed; the first refusal since they were (worth logging)
    kSlowed,         // refuse: all logins are slowed
  };

  // An address locked out for the first time within its window.
  struct Lockout {
    std::string source;  // the address as the table keys it (an IPv6 address by its /64)
    int others = 0;      // addresses locked out since the last notice and not told of
  };
  struct Failure {
    // Set when a log line is due now: how many failures since the last line were not
    // logged. None while lines are held back.
    std::optional<int> log_line;
    // Set when this failure locked its address out for the first time in its window
    // and a notice is due now.
    std::optional<Lockout> lockout;
  };

  Verdict before_attempt(const std::string& address, Clock::time_point now = Clock::now());
  // Counts a failed login and says what is worth reporting about it.
  Failure failed(const std::string& address, Clock::time_point now = Clock::now());
  void succeeded(const std::string& address);

  // The table's key for a client address: the address itself, or for IPv6 its /64.
  static std::string address_key(const std::string& address);

 private:
  struct Record {
    int failures = 0;  // within the window
    Clock::time_point window_start;
    Clock::time_point locked_until;
    Clock::duration delay{};  // of the last lockout; 0 before the first
    bool refusal_logged = false;
  };

  bool slowed(Clock::time_point now) const REQUIRES(mutex_);
  void drop_stale(Clock::time_point now) REQUIRES(mutex_);

  Mutex mutex_;
  std::map<std::string, Record> records_ GUARDED_BY(mutex_);
  // The times of the latest failures over all addresses, at most kGlobalFailuresAllowed + 1.
  std::deque<Clock::time_point> recent_failures_ GUARDED_BY(mutex_);
  std::optional<Clock::time_point> last_slowed_attempt_ GUARDED_BY(mutex_);
  bool slowdown_logged_ GUARDED_BY(mutex_) = false;
  std::optional<Clock::time_point> last_log_ GUARDED_BY(mutex_);
  int held_back_ GUARDED_BY(mutex_) = 0;  // failures not logged since last_log_
  std::optional<Clock::time_point> last_lockout_notice_ GUARDED_BY(mutex_);
  int lockouts_held_back_ GUARDED_BY(mutex_) = 0;  // first lockouts not told of since then
};

}  // namespace quolva::web
