/*
 * Ties each event kind to a wire name and a heading through one table. Lookups scan it row by row
 * in both directions: from kind to strings for the formats and error texts, and from a configured
 * name back to its kind.
 */
#include "notify/message.h"

namespace quolva::notify {

namespace {

struct KindNames {
  EventKind kind;
  const char* name;
  const char* title;
};

// A new kind needs a row here as well as in kAllEventKinds; without one it would be sent under the
// name and title of the last row.
const KindNames kNames[] = {
    {EventKind::kFill, "fill", "Fill"},
    {EventKind::kOrderRefused, "order_refused", "Order refused"},
    {EventKind::kPairError, "pair_error", "Pair error"},
    {EventKind::kStreamDown, "stream_down", "Depth stream down"},
    {EventKind::kStreamBack, "stream_back", "Depth stream back"},
    {EventKind::kRestDown, "rest_down", "Exchange unreachable"},
    {EventKind::kRestBack, "rest_back", "Exchange reachable again"},
    {EventKind::kBalanceLow, "balance_low", "Balance too small"},
    {EventKind::kUpdateInstalled, "update_installed", "Update installed"},
    {EventKind::kUpdateRolledBack, "update_rolled_back", "Update rolled back"},
    {EventKind::kStart, "start", "Started"},
    {EventKind::kStop, "stop", "Stopping"},
    {EventKind::kLoginLockout, "login_lockout", "Login locked out"},
    {EventKind::kDailySummary, "daily_summary", "Daily summary"},
    {EventKind::kTest, "test", "Test notification"},
};

const KindNames& names_of(EventKind kind) {
  for (const KindNames& row : kNames) {
    if (row.kind == kind) return row;
  }
  // A kind without a row gets the last one, so callers have no null to handle and kTest has to
  // stay at the end.
  return kNames[sizeof kNames / sizeof kNames[0] - 1];
}

}  // namespace

const char* event_name(EventKind kind) { return names_of(kind).name; }
const char* event_title(EventKind kind) { return names_of(kind).title; }

// The match is exact and case-sensitive. "test" is found like the others, which is why
// parse_events turns kTest away itself.
std::optional<EventKind> event_from_name(std::string_view name) {
  for (const KindNames& row : kNames) {
    if (name == row.name) return row.kind;
  }
  return std::nullopt;
}

}  // namespace quolva::notify
