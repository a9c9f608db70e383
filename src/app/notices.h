// The daemon's notifications: what trading and the process itself report, written as
// notify::Message values and handed to a send function (the sender's enqueue, which
// never waits). Each message says whether it comes from paper trading.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "engine/trading_events.h"
#include "notify/message.h"

namespace quolva {

using SendNotice = std::function<void(notify::Message)>;

// Fills, refused orders, pair errors and balance shortfalls from the trading step.
// Called with the trading state's lock held: it only builds the message and sends it.
class TradingNotices : public TradingEvents {
 public:
  TradingNotices(SendNotice send, bool paper) : send_(std::move(send)), paper_(paper) {}

  void filled(const LedgerRow& row) override;
  void order_refused(const std::string& pair, Side side, const Error& error) override;
  void pair_error(const std::string& pair, const std::string& text) override;
  void balance_too_small(const BalanceShortfall& shortfall) override;

 private:
  const SendNotice send_;
  const bool paper_;
};

// A message of `kind`, stamped now, that says whether it comes from paper trading.
notify::Message notice(notify::EventKind kind, bool paper);

// A span for a message: "2 minutes 5 seconds", "45 seconds", "3 hours 2 minutes".
std::string span_text(int64_t ms);

// The "start" message: the version, and whether the last run stopped cleanly.
notify::Message start_notice(const std::string& version, bool last_stop_clean, bool paper);

// The "stop" message: why the process ends and its exit status. `signal` is the
// signal that asked for the end, 0 for none.
notify::Message stop_notice(int exit_status, int signal, bool paper);

// Whether the last run stopped cleanly, known by a marker file present while the
// daemon runs: found at start, the last run ended without reaching its end (killed,
// crashed, the power lost). Call once at start: it (re)writes the marker, synced.
// A marker that cannot be written is reported as the error.
struct RunMarker {
  bool last_stop_clean = true;
  Status written = ok_status();
};
RunMarker mark_running(const std::string& marker_path);
// The clean end: removes the marker.
void mark_stopped(const std::string& marker_path);

}  // namespace quolva
