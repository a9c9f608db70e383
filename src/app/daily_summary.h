// The daily summary notification: when it is due, and what it says.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/time_zone.h"
#include "engine/profit.h"
#include "exchange/client.h"
#include "notify/message.h"

namespace quolva {

// Once a day at a minute of the operator's zone ("notify_daily_at" in "time_zone").
// Checked often (the supervisor's heartbeat, about once a second): the summary is due
// at the first check within kLateness_min of that minute, once per day of the zone,
// so checks in the same minute send one summary, a check held up a little still
// sends it, and a clock that jumps over days sends one, not one per day missed.
class DailySchedule {
 public:
  static constexpr int kLateness_min = 5;

  // `minute_of_day` is minutes after local midnight, 0 to 1439.
  DailySchedule(int minute_of_day, TimeZone zone);

  // True when the summary is due at `now_ms` (wall clock, ms since 1970); it is then
  // taken as sent for that day. One thread.
  bool due(int64_t now_ms);

 private:
  const int minute_of_day_;
  const TimeZone zone_;
  std::optional<int64_t> last_day_;  // the zone's day number of the last summary
};

// What the summary reports on.
struct SummaryInputs {
  std::vector<std::string> pairs;            // the traded pairs, "BTC/USDT", in list order
  ProfitReport profit;                       // the ledger's figures at the summary's time
  std::optional<std::vector<exchange::Balance>> balances;  // the account's; none: not fetched
  std::string balances_error;                // why not, when none
  std::string parity;                        // the daily parity run's figure; empty: none is made
};

// The "daily_summary" message: one field per pair with its profit today and
// yesterday (and today's trades), one per quote asset with the totals, then one per
// asset of the listed pairs with its free and locked balance, and the replay parity of
// the last day when it is made. Pairs of the ledger that are no longer listed appear
// when they traded in those two days.
notify::Message daily_summary_message(const SummaryInputs& inputs, bool paper, int64_t now_ms);

}  // namespace quolva
