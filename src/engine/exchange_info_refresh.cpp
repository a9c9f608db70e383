/*
 * A thread sleeps until the next read is due, fetches the exchange information and hands it to the
 * trader. wake() and the destructor only set a flag under mutex_ and notify; run() decides what
 * follows.
 */
#include "engine/exchange_info_refresh.h"

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <utility>

namespace quolva {

namespace {

// Caps the least gap: an interval of 3 s gives a gap of 3 s, one of an hour gives 10 s.
constexpr std::chrono::milliseconds kLeastGap{10000};

}  // namespace

// Only a whole positive number counts: "250" gives 250 ms, while "250ms", "0" and "-5" leave the
// setting in force.
std::chrono::milliseconds exchange_info_refresh_from_environment(int setting_s) {
  const std::chrono::milliseconds setting = std::chrono::seconds(setting_s);
  const char* text = std::getenv("QUOLVA_TEST_EXCHANGE_INFO_REFRESH_MS");
  if (text == nullptr || *text == '\0') return setting;
  char* end = nullptr;
  const long long ms = std::strtoll(text, &end, 10);
  return *end == '\0' && ms > 0 ? std::chrono::milliseconds(ms) : setting;
}

ExchangeInfoRefresh::ExchangeInfoRefresh(TradingState& state, Trader& trader, exchange::Client& client,
                                         std::chrono::milliseconds interval, std::function<void()> new_pass)
    : state_(state),
      trader_(trader),
      client_(client),
      interval_(interval),
      least_gap_(std::min(interval, kLeastGap)),
      new_pass_(std::move(new_pass)) {}

ExchangeInfoRefresh::~ExchangeInfoRefresh() {
  {
    MutexLock lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  // Not joinable when start() was never called.
  if (thread_.joinable()) thread_.join();
}

void ExchangeInfoRefresh::start() {
  thread_ = std::thread([this] { run(); });
}

void ExchangeInfoRefresh::wake() {
  {
    MutexLock lock(mutex_);
    woken_ = true;
  }
  changed_.notify_all();
}

void ExchangeInfoRefresh::run() {
  using Clock = std::chrono::steady_clock;
  Clock::time_point last_read = Clock::now();
  for (;;) {
    {
      MutexLock lock(mutex_);
      // Due at the interval, or at the least gap once woken.
      while (!stopping_) {
        // Worked out anew after each wakeup, since wake() may have brought it forward: woken 4 s
        // after a read with a gap of 10 s, the thread waits 6 s more.
        const Clock::time_point due = last_read + (woken_ ? least_gap_ : interval_);
        if (Clock::now() >= due) break;
        changed_.wait_until(lock, due);
      }
      if (stopping_) return;
      // Cleared before the read, so a wake() during it leads to another read.
      woken_ = false;
    }
    refresh();
    // Taken after the read, failed or not, so a slow request does not shorten the gap.
    last_read = Clock::now();
  }
}

void ExchangeInfoRefresh::refresh() {
  Log& log = state_.log();
  // The request runs without the trading state's lock, which is taken only to hand over the
  // result.
  auto info = client_.exchange_info();
  if (!info.ok()) {
    // The rules in force stay; the next interval tries again.
    log.diag("Exchange information refresh failed:", info.error().text);
    log.error(join("Exchange information refresh failed:", info.error().text));
    return;
  }
  bool followed_changed = false;
  {
    MutexLock lock(state_.mutex());
    trader_.lock_is_held();
    followed_changed = trader_.take_exchange_info(std::make_shared<const exchange::ExchangeInfo>(std::move(info).value()));
  }
  if (followed_changed) {
    log.info("The exchange lists other pairs than before: a new pass follows them");
    new_pass_();
  }
}

}  // namespace quolva
