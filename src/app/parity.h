// Parity: does a replay take the daemon's decisions? The daemon's recording runs
// through the trading step again, from the pair states and settings it recorded, with
// the operator's actions where they came and the exchange's recorded answers in
// place of an exchange (RecordedExchange: the real fills, not simulated ones). Every
// order the replay sends is matched with the daemon's order at the same depth event,
// of the same pair and side, at the same trigger price, and every order the daemon
// sent (the recording's, and the ledger's fills) with one of the replay's. What is
// left over on either side is a difference, with the cause the recording shows for
// it: a gap in the recording, a restart without its state, a manual order, or a
// refusal by the exchange.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "exchange/client.h"

namespace quolva {

struct ParityOrder {
  int64_t event = 0;    // the depth record it was sent at (its sequence number); 0 for none
  int64_t time_ms = 0;  // that event's time (for an order known from the ledger only, the fill's)
  std::string symbol;
  Side side = Side::kBuy;
  float price = 0;  // the trigger price: the event's best ask (a buy) or bid (a sell); 0 unknown
  std::string quantity;
  bool manual = false;   // asked for by the operator
  std::string refused;   // the exchange's refusal of the daemon's order, or empty
};

struct ParityDifference {
  bool live = true;  // sent by the daemon and not by the replay; false: the other way round
  ParityOrder order;
  std::string cause;
};

struct ParityReport {
  int64_t from_ms = 0;  // the span compared
  int64_t to_ms = 0;
  int64_t events = 0;   // depth events replayed in it
  int64_t matched = 0;  // orders of both
  std::vector<ParityDifference> differences;
  // Matched over every order of either side; 1 when there was none.
  double ratio() const {
    const int64_t total = matched + static_cast<int64_t>(differences.size());
    return total == 0 ? 1.0 : static_cast<double>(matched) / static_cast<double>(total);
  }
  int64_t total() const { return matched + static_cast<int64_t>(differences.size()); }
};

struct ParityInputs {
  std::vector<std::string> files;  // the recording's files, in the order written
  int64_t from_ms = std::numeric_limits<int64_t>::min();
  int64_t to_ms = std::numeric_limits<int64_t>::max();
  // The working folder whose ledger the daemon's fills are also taken from; empty:
  // the recording's orders only.
  std::string working_dir;
};

// Replays the recording and compares. Fails when a file cannot be read, when no
// scratch folder can be made, or when the recording holds nothing of the trading
// step's (a recording of prices alone has no decisions to compare).
Result<ParityReport> run_parity(const ParityInputs& inputs);

// The report as the command prints it: the figure, then each difference on a line.
std::string parity_text(const ParityReport& report);
// The report as JSON: {"ratio":…,"matched":…,"total":…,"events":…,"from":…,"to":…,
// "differences":[{"time":…,"record":…,"symbol":…,"side":…,"price":…,"live":…,
// "cause":…}]}.
std::string parity_json(const ParityReport& report);

}  // namespace quolva
