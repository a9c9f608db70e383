// KeyCheck: what the exchange API key may do (signed GET
// /sapi/v1/account/apiRestrictions), and what that means for the daemon. A key that
// can move funds out of the account (withdrawals, internal transfers) stops the
// daemon unless "allow_withdrawal_key" is set: at start, before anything trades, or
// later, as soon as an answer says so. When the exchange leaves the check unanswered
// at start (an error, a 503, a test network without the endpoint), trading starts and
// the check is asked again every retry interval until an answer comes. A key that
// trades without an IP restriction is warned about only.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "base/log.h"
#include "base/mutex.h"
#include "engine/trading_state.h"
#include "exchange/client.h"

namespace quolva {

// How often an unanswered check is asked again. Tests of the whole program shorten it
// through the environment variable QUOLVA_TEST_KEY_CHECK_RETRY_MS.
inline constexpr std::chrono::milliseconds kKeyCheckRetry{60000};

// The interval in force: kKeyCheckRetry, or the test's shorter one.
std::chrono::milliseconds key_check_retry_from_environment();

class KeyCheck {
 public:
  // `print` writes one console line. Findings also go to `log`'s status log and to
  // the dashboard's global line of the trading state, once show_on() names it.
  KeyCheck(exchange::Client& client, bool allow_withdrawal_key, Log& log,
           std::function<void(const std::string&)> print);
  // Ends the retries and joins their thread (after a call in flight has returned).
  ~KeyCheck();
  KeyCheck(const KeyCheck&) = delete;
  KeyCheck& operator=(const KeyCheck&) = delete;

  // The start-up check, on the main thread: false when the key may move funds and
  // that is not allowed ("Checking API key\t ... Fail > the API key may withdraw: ..."
  // is printed). An unanswered check prints a warning and returns true.
  bool check_at_start();

  // The trading state whose global line shows the findings: the start-up check's
  // (which ran before the state was built) at once, every later one as it comes. Main
  // thread, once, before keep_asking().
  void show_on(TradingState& state);

  // After a start whose check went unanswered: asks again every `interval` from a
  // thread of its own until an answer comes. An answer that refuses the key is
  // printed as at start, logged and put on the dashboard's global error line, and
  // `end` is called (once, on that thread). Does nothing when the start-up check was
  // answered. Called once.
  void keep_asking(std::chrono::milliseconds interval, std::function<void()> end);

 private:
  enum class Answer { kKeyAllowed, kKeyRefused, kUnanswered };
  // Asks the exchange and reports what the answer means; an unanswered call's reason
  // is left in `unanswered_why`.
  Answer ask(std::string& unanswered_why);
  // A finding for the dashboard's global line: shown now, or kept until show_on().
  void show(LineLevel level, const std::string& text) EXCLUDES(mutex_);

  exchange::Client& client_;
  const bool allow_withdrawal_key_;
  Log& log_;
  const std::function<void(const std::string&)> print_;
  bool unanswered_at_start_ = false;  // main thread, before the retries start

  Mutex mutex_;
  TradingState* state_ GUARDED_BY(mutex_) = nullptr;  // none until show_on()
  // The latest finding made before there was a state to show it on.
  std::optional<std::pair<LineLevel, std::string>> kept_ GUARDED_BY(mutex_);
  std::condition_variable_any wake_;
  bool stopping_ GUARDED_BY(mutex_) = false;
  std::thread retries_;  // last: started when everything else is ready
};

}  // namespace quolva
