// Throttles password guessing without turning against the operator.
//
// Per client source (an IPv6 address by its /64, which one host can fill): after
// kFailuresAllowed failed logins within kWindow the source is refused without a
// password check for a delay that doubles from 1 s up to 5 minutes with each further
// failure; a correct login clears the source. A source with failures in its window or
// a lockout running is a suspect. While more than kGlobalFailuresAllowed failures fell
// within kGlobalWindow over all sources, the suspects share one check per
// kGlobalPace, so guesses spread over many addresses gain nothing. A source without
// failures, the operator's as a rule, is checked at once whatever the suspects do,
// within a budget of its own that every such source shares (kFreshBurst checks,
// refilled at kFreshChecksPerSecond): so the password checks a second stay bounded
// even against a flood of never-seen addresses, and a flood from addresses that have
// failed cannot spend the operator's share. The table keeps only sources with failures
// in their window or a lockout running; when it is full a new source is not recorded
// (it then draws on the fresh budget, which bounds it too), so a flood of new
// addresses cannot push out a lockout. Failed logins are to be logged at most once
// per kLogPace, with a count of those held back, and a source's first lockout within
// its window is worth telling the operator about, at most once per
// kLockoutNoticePace, with a count of the sources held back. Thread-safe.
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
  static constexpr int kFreshBurst = 10;
  static constexpr int kFreshChecksPerSecond = 2;
  static constexpr std::size_t kMaxAddresses = 4096;  // the table's bound

  enum class Verdict {
    kCheck,          // check the password
    kRefuseFirst,    // refuse: this address is locked out; the first refusal of its lockout (worth logging)
    kRefuse,         // refuse again
    kSlowedFirst,    // refuse: logins from suspects are slowed; the first refusal since they were (worth logging)
    kSlowed,         // refuse: logins from suspects are slowed
    kBusy,           // refuse: the budget of checks for sources without failures is spent for now
  };

  // An address locked out for the first time within its window.
  struct Lockout {
    std::string source;  // the source as the table keys it (client_source: an IPv6 address by its /64)
    int others = 0;      // sources locked out since the last notice and not told of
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
  // How long a refused attempt from `address` should wait before the next one, in
  // whole seconds rounded up: what is left of its lockout, else one kGlobalPace (a
  // slowdown) or one second (the budget of fresh checks refills twice a second).
  int64_t seconds_to_wait(const std::string& address, Clock::time_point now = Clock::now());

 private:
  struct Record {
    int failures = 0;  // within the window
    Clock::time_point window_start;
    Clock::time_point locked_until;
    Clock::duration delay{};  // of the last lockout; 0 before the first
    bool refusal_logged = false;
  };

  bool slowed(Clock::time_point now) const REQUIRES(mutex_);
  // Takes one check from the budget of sources without failures; false when it is spent.
  bool take_fresh_check(Clock::time_point now) REQUIRES(mutex_);
  void drop_stale(Clock::time_point now) REQUIRES(mutex_);

  Mutex mutex_;
  std::map<std::string, Record> records_ GUARDED_BY(mutex_);
  // The times of the latest failures over all addresses, at most kGlobalFailuresAllowed + 1.
  std::deque<Clock::time_point> recent_failures_ GUARDED_BY(mutex_);
  std::optional<Clock::time_point> last_slowed_attempt_ GUARDED_BY(mutex_);
  double fresh_checks_ GUARDED_BY(mutex_) = kFreshBurst;  // left in the budget at fresh_refilled_
  std::optional<Clock::time_point> fresh_refilled_ GUARDED_BY(mutex_);
  bool slowdown_logged_ GUARDED_BY(mutex_) = false;
  std::optional<Clock::time_point> last_log_ GUARDED_BY(mutex_);
  int held_back_ GUARDED_BY(mutex_) = 0;  // failures not logged since last_log_
  std::optional<Clock::time_point> last_lockout_notice_ GUARDED_BY(mutex_);
  int lockouts_held_back_ GUARDED_BY(mutex_) = 0;  // first lockouts not told of since then
};

}  // namespace quolva::web
