/*
 * Decides when the daily summary is due and composes its text from figures the caller has
 * gathered. due() converts the time to the zone's day and minute and remembers the day it last
 * accepted. daily_summary_message() keeps no state and fetches nothing; it adds the pairs first,
 * then totals, balances and parity.
 */
#include "app/daily_summary.h"

#include <algorithm>
#include <set>

namespace quolva {

namespace {

constexpr int64_t kMinute_ms = 60000;
constexpr int64_t kDay_min = 1440;

// An exchange amount text ("0.50000000") without its trailing zeros.
std::string trimmed(std::string s) {
  // Without a point the zeros are significant: "100" must not become "1". "0.00000000" becomes
  // "0." and then "0".
  if (s.find('.') == std::string::npos) return s;
  s.erase(s.find_last_not_of('0') + 1);
  if (s.ends_with('.')) s.pop_back();
  return s;
}

// The figure's exact text with its asset and a "+" when it is a gain; "—" alone once
// it left the range.
std::string signed_amount(const DecimalSum& v, const std::string& asset) {
  const std::optional<Decimal> value = v.value();
  if (!value) return figure_text(v);
  return (value->sign() > 0 ? "+" : "") + value->text() + " " + asset;
}

// Yesterday's profit: the daily bars end with today.
DecimalSum yesterday(const ProfitFigures& f) {
  // With fewer than two bars there is no yesterday, and a default sum stands in.
  return f.daily.size() >= 2 ? f.daily[f.daily.size() - 2] : DecimalSum();
}

// For example "+1.5 USDT today (1 trade), +0.2 USDT yesterday".
std::string day_line(const ProfitFigures& f) {
  return signed_amount(f.today.profit, f.quote) + " today (" + std::to_string(f.today.trades) +
         (f.today.trades == 1 ? " trade), " : " trades), ") + signed_amount(yesterday(f), f.quote) + " yesterday";
}

// The quote asset of "BASE/QUOTE".
std::string quote_of(const std::string& pair) {
  const auto slash = pair.find('/');
  return slash == std::string::npos ? std::string() : pair.substr(slash + 1);
}

}  // namespace

DailySchedule::DailySchedule(int minute_of_day, TimeZone zone) : minute_of_day_(minute_of_day), zone_(std::move(zone)) {}

bool DailySchedule::due(int64_t now_ms) {
  // Rounds down for times before 1970 too: -1 ms is second -1, where plain division would give 0.
  const int64_t utc_s = now_ms >= 0 ? now_ms / 1000 : -((-now_ms + 999) / 1000);
  const int64_t local_ms = now_ms + static_cast<int64_t>(zone_.offset_s(utc_s)) * 1000;
  // Also rounded down, so the minute below stays within 0 to 1439: local -1 ms is day -1, minute
  // 1439.
  const int64_t day = local_ms >= 0 ? local_ms / (kDay_min * kMinute_ms) : -((-local_ms - 1) / (kDay_min * kMinute_ms)) - 1;
  const int64_t minute = (local_ms - day * kDay_min * kMinute_ms) / kMinute_ms;
  const int64_t late = minute - minute_of_day_;
  // With minute_of_day_ 480, minutes 480 to 484 pass; a first check at 485 waits for the next day.
  if (late < 0 || late >= kLateness_min) return false;
  // Compares days, not elapsed time, so a clock set back an hour into the same window does not
  // send a second summary.
  if (last_day_ && *last_day_ == day) return false;
  last_day_ = day;
  return true;
}

notify::Message daily_summary_message(const SummaryInputs& inputs, bool paper, int64_t now_ms) {
  notify::Message message;
  message.kind = notify::EventKind::kDailySummary;
  message.paper = paper;
  message.time_ms = now_ms;

  std::set<std::string> shown;
  for (const std::string& pair : inputs.pairs) {
    // A pair listed more than once gets one field.
    if (!shown.insert(pair).second) continue;
    const auto it = std::find_if(inputs.profit.pairs.begin(), inputs.profit.pairs.end(),
                                 [&](const ProfitFigures& f) { return f.pair == pair; });
    if (it != inputs.profit.pairs.end()) {
      message.add(pair, day_line(*it));
    } else {
      // A listed pair without ledger figures still gets its line, from default figures that need
      // only the quote asset.
      ProfitFigures none;
      none.quote = quote_of(pair);
      message.add(pair, day_line(none));
    }
  }
  for (const ProfitFigures& f : inputs.profit.pairs) {
    const std::optional<Decimal> before = yesterday(f).value();
    // Unlisted pairs are skipped when they have no trades today and a zero profit yesterday. A
    // profit that left the range has no value to compare and keeps the pair in.
    if (shown.count(f.pair) != 0 || (f.today.trades == 0 && before && before->is_zero())) continue;
    shown.insert(f.pair);
    message.add(f.pair, day_line(f) + " (no longer listed)");
  }
  for (const ProfitFigures& total : inputs.profit.totals) message.add("total " + total.quote, day_line(total));

  if (!inputs.balances) {
    message.add("balances", "not available: " + inputs.balances_error);
  } else {
    // A vector keeps the order of first appearance: BTC/USDT and ETH/USDT give BTC, USDT, ETH. A
    // name without a slash counts as one asset, since its empty quote is dropped.
    std::vector<std::string> assets;
    for (const std::string& pair : inputs.pairs) {
      const auto slash = pair.find('/');
      for (std::string asset : {pair.substr(0, slash), quote_of(pair)}) {
        if (!asset.empty() && std::find(assets.begin(), assets.end(), asset) == assets.end()) assets.push_back(asset);
      }
    }
    for (const std::string& asset : assets) {
      const auto b = std::find_if(inputs.balances->begin(), inputs.balances->end(),
                                  [&](const exchange::Balance& each) { return each.asset == asset; });
      // An asset missing from the account's answer reads "0 free".
      std::string value = (b == inputs.balances->end() ? std::string("0") : trimmed(b->free)) + " free";
      if (b != inputs.balances->end()) {
        // Compared after trimming, so "0.00000000" counts as nothing locked and is left out.
        if (const std::string locked = trimmed(b->locked); !locked.empty() && locked != "0") {
          value += ", " + locked + " locked";
        }
      }
      message.add("balance " + asset, value);
    }
  }
  if (!inputs.parity.empty()) message.add("replay parity", inputs.parity);
  return message;
}

}  // namespace quolva
