// Throttles password guessing per client address: after kFailuresAllowed failed logins
// within kWindow, the address is refused without a password check for a delay that
// doubles from 1 s up to 5 minutes with each further failure; a correct login clears
// the address. Thread-safe.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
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
  static constexpr std::size_t kMaxAddresses = 1024;  // the table's bound

  enum class Verdict {
    kCheck,          // check the password
    kRefuseFirst,    // refuse: the first refused attempt of this lockout (worth logging)
    kRefuse,         // refuse again
  };

  Verdict before_attempt(const std::string& address, Clock::time_point now = Clock::now());
  void failed(const std::string& address, Clock::time_point now = Clock::now());
  void succeeded(const std::string& address);

 private:
  struct Record {
    int failures = 0;               // within the window
    Clock::time_point window_start;
    Clock::time_point locked_until;
    Clock::duration delay{};        // of the last lockout; 0 before the first
    bool refusal_logged = false;
    Clock::time_point last_seen;
  };

  Mutex mutex_;
  std::map<std::string, Record> records_ GUARDED_BY(mutex_);
};

}  // namespace quolva::web
