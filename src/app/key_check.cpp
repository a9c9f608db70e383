/*
 * Asks the exchange what an API key may do and turns the answer into go on, stop or ask again.
 * check_at_start() comes first and notes whether the question went unanswered; keep_asking()
 * starts the retry thread only if it did. Both go through ask(), so a finding is printed, logged
 * and shown the same way whenever it comes. mutex_ guards what the main thread, the retry thread
 * and the destructor share.
 */
#include "app/key_check.h"

#include <cstdlib>
#include <utility>

namespace quolva {

std::chrono::milliseconds key_check_retry_from_environment() {
  const char* text = std::getenv("QUOLVA_TEST_KEY_CHECK_RETRY_MS");
  if (text == nullptr || *text == '\0') return kKeyCheckRetry;
  char* end = nullptr;
  const long long ms = std::strtoll(text, &end, 10);
  // Text that is not wholly a positive decimal number leaves the default in force: "250" gives 250
  // ms, while "250ms", "0" and "-5" give 60000 ms.
  return *end == '\0' && ms > 0 ? std::chrono::milliseconds(ms) : kKeyCheckRetry;
}

KeyCheck::KeyCheck(exchange::Client& client, bool allow_withdrawal_key, Log& log,
                   std::function<void(const std::string&)> print)
    : client_(client), allow_withdrawal_key_(allow_withdrawal_key), log_(log), print_(std::move(print)) {}

void KeyCheck::show_on(TradingState& state) {
  std::optional<std::pair<LineLevel, std::string>> kept;
  {
    MutexLock lock(mutex_);
    state_ = &state;
    kept = std::exchange(kept_, std::nullopt);
  }
  // state_ is already set, so show() passes the line on instead of keeping it again. It locks
  // mutex_ itself, hence the call after the block.
  if (kept) show(kept->first, kept->second);
}

void KeyCheck::show(LineLevel level, const std::string& text) {
  TradingState* state = nullptr;
  {
    MutexLock lock(mutex_);
    if (state_ == nullptr) {
      kept_.emplace(level, text);
      return;
    }
    state = state_;
  }
  // mutex_ is released by now, so the two locks are never held together here. The state must
  // outlive the retry thread, which uses this pointer too.
  MutexLock lock(state->mutex());
  state->set_global_line(level, text);
}

KeyCheck::~KeyCheck() {
  {
    MutexLock lock(mutex_);
    // Set under the lock, or the retry thread could test it, then miss the wake-up and sleep a
    // whole interval more.
    stopping_ = true;
  }
  wake_.notify_all();
  if (retries_.joinable()) retries_.join();
}

// A key that can move funds out is refused unless the operator said so; a trading key
// open to every address works but may be deleted by the exchange.
KeyCheck::Answer KeyCheck::ask(std::string& unanswered_why) {
  auto restrictions = client_.api_restrictions();
  if (!restrictions.ok()) {
    unanswered_why = restrictions.error().text;
    return Answer::kUnanswered;
  }
  const exchange::ApiRestrictions& key = restrictions.value();
  if ((key.enable_withdrawals || key.enable_internal_transfer) && !allow_withdrawal_key_) {
    const std::string may = key.enable_withdrawals && key.enable_internal_transfer
                                ? "withdraw and make internal transfers"
                                : key.enable_withdrawals ? "withdraw" : "make internal transfers";
    const std::string refusal = "the API key may " + may +
                                ": turn that off in the exchange's API management (trading needs neither), "
                                "or set \"allow_withdrawal_key\": true in 'config/config.cfg'";
    print_("Checking API key\t ... Fail > " + refusal);
    log_.error("Stopping: " + refusal);
    show(LineLevel::kError, "Stopping: " + refusal);
    return Answer::kKeyRefused;
  }
  if (key.enable_spot_trading && !key.ip_restrict) {
    const std::string warning =
        "API key has trading enabled and no IP restriction: the exchange may delete such keys; "
        "restrict it to this box's address in the exchange's API management";
    print_("Warning > " + warning);
    log_.info(warning);
    show(LineLevel::kInfo, warning);
  }
  return Answer::kKeyAllowed;
}

bool KeyCheck::check_at_start() {
  std::string why;
  const Answer answer = ask(why);
  if (answer == Answer::kUnanswered) {
    unanswered_at_start_ = true;
    const std::string warning = "API key restrictions could not be read: " + why +
                                "; trading starts and the check is asked again until the exchange answers";
    print_("Warning > " + warning);
    log_.info(warning);
  }
  return answer != Answer::kKeyRefused;
}

void KeyCheck::keep_asking(std::chrono::milliseconds interval, std::function<void()> end) {
  if (!unanswered_at_start_) return;
  retries_ = std::thread([this, interval, end = std::move(end)] {
    for (;;) {
      {
        MutexLock lock(mutex_);
        // Waits first, so the first retry comes one interval after the thread starts. True means
        // stopping, false that the interval ran out; the block then frees mutex_, which show()
        // needs inside ask().
        if (wake_.wait_for(lock, interval, [this]() REQUIRES(mutex_) { return stopping_; })) return;
      }
      std::string why;
      switch (ask(why)) {
        case Answer::kUnanswered:
          continue;
        case Answer::kKeyAllowed:
          log_.info("API key restrictions read at last: trading goes on");
          return;
        case Answer::kKeyRefused:
          // Runs on the retry thread, so `end` must not destroy this object: the destructor would
          // join the thread from itself.
          end();
          return;
      }
    }
  });
}

}  // namespace quolva
