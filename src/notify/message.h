// One notification: what happened, in plain text. Each target's format (Telegram,
// the webhooks) turns it into its own markup and escapes every value there.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quolva::notify {

// What a message reports. Each kind but kTest can be turned on or off by its name in
// "notify_events" (event_name); kTest is the dashboard's test message, always sent.
// Every kind has its row in kEventKinds below.
enum class EventKind {
  kFill,
  kOrderRefused,
  kPairError,
  kStreamDown,
  kStreamBack,
  kRestDown,
  kRestBack,
  kRestBanned,
  kBalanceLow,
  kUpdateInstalled,
  kUpdateRolledBack,
  kStart,
  kStop,
  kLoginLockout,
  kDailySummary,
  kTest,  // stays last: the table's check counts the kinds up to it
};

struct EventKindRow {
  EventKind kind;
  const char* name;   // the wire name, in "notify_events" and the JSON webhook's "event"
  const char* title;  // the heading of a message of this kind
  bool by_default;    // sent when "notify_events" is not given
};

// Every kind, in the order the enum declares them.
inline constexpr EventKindRow kEventKinds[] = {
    {EventKind::kFill, "fill", "Fill", true},  // pair, side, quantity, price, profit, fee
    {EventKind::kOrderRefused, "order_refused", "Order refused", true},  // the exchange's code and text
    {EventKind::kPairError, "pair_error", "Pair error", true},           // a pair's error line was set
    {EventKind::kStreamDown, "stream_down", "Depth stream down", true},  // silent or disconnected
    {EventKind::kStreamBack, "stream_back", "Depth stream back", true},
    {EventKind::kRestDown, "rest_down", "Exchange unreachable", true},  // the exchange's REST API
    {EventKind::kRestBack, "rest_back", "Exchange reachable again", true},
    // a 429's or 418's Retry-After: no request goes out until it has run
    {EventKind::kRestBanned, "rest_banned", "Exchange requests paused", true},
    {EventKind::kBalanceLow, "balance_low", "Balance too small", true},  // for a pair's next order
    {EventKind::kUpdateInstalled, "update_installed", "Update installed", true},
    {EventKind::kUpdateRolledBack, "update_rolled_back", "Update rolled back", true},
    {EventKind::kStart, "start", "Started", false},  // and whether the last stop was clean
    {EventKind::kStop, "stop", "Stopping", true},    // the reason and the exit status
    {EventKind::kLoginLockout, "login_lockout", "Login locked out", true},
    {EventKind::kDailySummary, "daily_summary", "Daily summary", true},
    {EventKind::kTest, "test", "Test notification", true},
};

// Every kind, from the table.
inline constexpr auto kAllEventKinds = [] {
  std::array<EventKind, std::size(kEventKinds)> kinds{};
  for (std::size_t i = 0; i < kinds.size(); ++i) kinds[i] = kEventKinds[i].kind;
  return kinds;
}();

// The kind's wire name ("fill", "stream_down", ...), used in "notify_events" and in
// the "event" member of the JSON webhook.
const char* event_name(EventKind kind);
// The kind of a wire name; none for an unknown name.
std::optional<EventKind> event_from_name(std::string_view name);
// The heading of a message of this kind ("Fill", "Depth stream down", ...).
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
