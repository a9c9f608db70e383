/*
 * Turns trading events and the start and end of the process into messages made of named text
 * fields. notice() begins each one; the trading methods add their fields and pass the result to
 * send_, while start_notice() and stop_notice() return theirs to the caller. A marker file links
 * one run to the next: mark_running() looks for it and writes it anew, mark_stopped() deletes it,
 * and start_notice() words the finding.
 */
#include "app/notices.h"

#include <csignal>
#include <cstdio>
#include <filesystem>

#include "base/clock.h"
#include "base/files.h"

namespace quolva {

namespace {

// A percent as people read it: two decimals.
std::string percent_text(Decimal v) { return v.rounded(2).value_or(v).text() + " %"; }

std::string signal_name(int signal) {
  if (signal == SIGTERM) return "SIGTERM";
  if (signal == SIGINT) return "SIGINT";
  return "signal " + std::to_string(signal);
}

// Why the process ends, from what asked for it. The exit statuses are the launcher's.
std::string stop_reason(int exit_status, int signal) {
  // A signal outranks the exit status: SIGTERM with status 1 reads "stop signal (SIGTERM)", not as
  // a failure. stop_notice() still gives the status in a field of its own.
  if (signal != 0) return "stop signal (" + signal_name(signal) + ")";
  switch (exit_status) {
    case 1: return "a failure: the web server, or the pair list at a new pass (see logs/status.txt)";
    case 9: return "restart asked for on the dashboard";
    case 99: return "restart to install an update";
    default: return "asked to end";
  }
}

}  // namespace

notify::Message notice(notify::EventKind kind, bool paper) {
  notify::Message m;
  m.kind = kind;
  m.paper = paper;
  m.time_ms = wall_clock_ms();
  return m;
}

void TradingNotices::filled(const LedgerRow& row) {
  // A sell's profit is in the quote asset, a buy's in the base asset it gained.
  const std::string profit_asset = row.side == Side::kSell ? row.quote() : row.base();
  notify::Message m = notice(notify::EventKind::kFill, paper_);
  m.add("pair", row.pair)
      .add("side", std::string(order_side_word(row.side)))
      .add("quantity", row.quantity.text() + " " + row.base())
      .add("price", row.price.text() + " " + row.quote())
      .add("profit", row.profit.text() + " " + profit_asset + " (" + percent_text(row.profit_pct) + ")")
      .add("fee", row.fee.text() + " " + row.fee_asset)
      .add("order", std::to_string(row.order_id));
  send_(std::move(m));
}

void TradingNotices::order_refused(const std::string& pair, Side side, const Error& error) {
  notify::Message m = notice(notify::EventKind::kOrderRefused, paper_);
  m.add("pair", pair).add("side", std::string(order_side_word(side)));
  // An order the exchange expired has no error code of its own.
  if (error.code != 0) m.add("code", std::to_string(error.code));
  // Added with or without a code, so a refusal that has no code still says why.
  m.add("reason", error.text);
  send_(std::move(m));
}

void TradingNotices::pair_error(const std::string& pair, const std::string& text) {
  notify::Message m = notice(notify::EventKind::kPairError, paper_);
  m.add("pair", pair).add("error", text);
  send_(std::move(m));
}

void TradingNotices::balance_too_small(const BalanceShortfall& shortfall) {
  notify::Message m = notice(notify::EventKind::kBalanceLow, paper_);
  m.add("pair", shortfall.pair)
      .add("next order", std::string(order_side_word(shortfall.next_order)))
      .add("free balance", shortfall.free_balance)
      .add("order value", shortfall.order_value)
      .add("least order value", shortfall.least_value);
  send_(std::move(m));
}

// Gives the largest unit that fits and the next one below, cutting off the rest: 3725000 ms is
// 3725 s, which gives "1 hour 2 minutes" and drops the 5 seconds. Less than a second gives "0
// seconds".
std::string span_text(int64_t ms) {
  const int64_t s = ms / 1000;
  auto unit = [](int64_t n, const char* one) { return std::to_string(n) + " " + one + (n == 1 ? "" : "s"); };
  if (s < 60) return unit(s, "second");
  if (s < 3600) return unit(s / 60, "minute") + (s % 60 ? " " + unit(s % 60, "second") : "");
  // The second part is tested in whole minutes, not leftover seconds, so 3605 s reads "1 hour"
  // rather than "1 hour 0 minutes". Days do the same with hours.
  if (s < 86400) return unit(s / 3600, "hour") + (s % 3600 / 60 ? " " + unit(s % 3600 / 60, "minute") : "");
  return unit(s / 86400, "day") + (s % 86400 / 3600 ? " " + unit(s % 86400 / 3600, "hour") : "");
}

notify::Message start_notice(const std::string& version, bool last_stop_clean, bool paper) {
  notify::Message m = notice(notify::EventKind::kStart, paper);
  m.add("version", version)
      .add("last stop", last_stop_clean ? "clean"
                                        : "not clean: the last run ended without stopping (killed, crashed or "
                                          "the power was lost)");
  return m;
}

notify::Message stop_notice(int exit_status, int signal, bool paper) {
  notify::Message m = notice(notify::EventKind::kStop, paper);
  m.add("reason", stop_reason(exit_status, signal)).add("exit status", std::to_string(exit_status));
  return m;
}

RunMarker mark_running(const std::string& marker_path) {
  RunMarker marker;
  std::error_code ec;
  // Must come before the write below, which creates the file and would make each start look like
  // one after a crash. Only the file's presence counts; the time written into it is not read here.
  // An error while looking lands in `ec` instead of throwing, and counts as no marker.
  marker.last_stop_clean = !std::filesystem::exists(marker_path, ec);
  // Synced: a power cut soon after the start must still find it.
  marker.written = replace_file_atomically(marker_path, std::to_string(wall_clock_ms()) + "\n");
  return marker;
}

// Belongs at the very end of a run: a crash after this call looks like a clean stop at the next
// start. If the file cannot be removed, the next start reports an unclean one.
void mark_stopped(const std::string& marker_path) { std::remove(marker_path.c_str()); }

}  // namespace quolva
