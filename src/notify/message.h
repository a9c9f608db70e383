// One notification: what happened, in plain text. Each target's format (Telegram,
// the webhooks) turns it into its own markup and escapes every value there.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quolva::notify {

// What a message reports. Each kind but kTest can be turned on or off by its name in
// "notify_events" (event_name); kTest is the dashboard's test message, always sent.
enum class EventKind {
  kFill,              // "fill": pair, side, quantity, price, profit, fee
  kOrderRefused,      // "order_refused": the exchange's code and text
  kPairError,         // "pair_error": a pair's error line was set
  kStreamDown,        // "stream_down": the depth stream silent or disconnected
  kStreamBack,        // "stream_back"
  kRestDown,          // "rest_down": the exchange's REST API unreachable
  kRestBack,          // "rest_back"
  kBalanceLow,        // "balance_low": the free balance too small for a pair's next order
  kUpdateInstalled,   // "update_installed"
  kUpdateRolledBack,  // "update_rolled_back"
  kStart,             // "start": the daemon started (and whether the last stop was clean)
  kStop,              // "stop": the daemon stopping (reason, exit status)
  kLoginLockout,      // "login_lockout"
  kDailySummary,      // "daily_summary"
  kTest,              // "test"
};

inline constexpr EventKind kAllEventKinds[] = {
    EventKind::kFill,        EventKind::kOrderRefused,    EventKind::kPairError,
    EventKind::kStreamDown,  EventKind::kStreamBack,      EventKind::kRestDown,
    EventKind::kRestBack,    EventKind::kBalanceLow,      EventKind::kUpdateInstalled,
    EventKind::kUpdateRolledBack, EventKind::kStart,      EventKind::kStop,
    EventKind::kLoginLockout, EventKind::kDailySummary,   EventKind::kTest,
};

// The kind's wire name ("fill", "stream_down", ...), used in "notify_events" and in
// the "event" member of the JSON webhook.
const char* event_name(EventKind kind);
// The kind of a wire name; none for an unknown name.
std::optional<EventKind> event_from_name(std::string_view name);
// The heading of a message of this kind ("Fill", "Stream down", ...).
const char* event_title(EventKind kind);

struct Field {
  std::string name;   // "pair", "side", ...: plain words, shown as labels
  std::string value;  // plain text as it came (a pair name, an exchange's error text)
};

struct Message {
  EventKind kind = EventKind::kTest;
  bool paper = false;  // from paper trading (the test network), not real money
  std::vector<Field> fields;
  int64_t time_ms = 0;  // when it happened, milliseconds since 1970
  // Messages lost just before this one (a full queue, a target down past the retry
  // window); the formats say so in the message.
  int64_t lost_before = 0;

  Message& add(std::string name, std::string value) {
    fields.push_back({std::move(name), std::move(value)});
    return *this;
  }
};

}  // namespace quolva::notify
