// The order journal, config/orders.journal: every order the program sends is
// written here, and synced to disk, before its request leaves. A process that is
// killed (or loses power) between sending an order and recording its fill in the
// pair list finds the order here at its next start and asks the exchange what became
// of it, instead of forgetting a trade the exchange made.
//
// The file is a text of lines, each ending in a checksum: an "order" line per order
// sent, a "done" line once its outcome is recorded in the pair list (or it is known
// never to have reached the exchange). A line cut short by a crash, or garbled, is
// skipped when the file is read. The file is rewritten with the pending records only
// (temp file, sync, rename) at start and whenever no record is pending any more.
//
// Thread-safe: one lock of its own, held while the file is written and synced; never
// call it with the trading state's lock held.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "base/result.h"
#include "engine/pair_state.h"
#include "exchange/client.h"

namespace quolva {

// One order as the journal keeps it.
struct JournalRecord {
  std::string client_order_id;               // newClientOrderId, unique per order
  int32_t pair = 0;                          // the pair's position in the pair list at the decision
  std::string symbol;                        // upper case, BTCUSDT
  exchange::Side side = exchange::Side::kBuy;  // the order's side
  Side pair_side = Side::kNeither;           // the side the pair was on: a fill flips it from there
  float price = 0;                           // the price the decision took
  std::string quantity;                      // the quantity text sent

  bool operator==(const JournalRecord&) const = default;
};

class OrderJournal {
 public:
  explicit OrderJournal(std::string path);
  OrderJournal(const OrderJournal&) = delete;
  OrderJournal& operator=(const OrderJournal&) = delete;

  // Reads the file: orders without a done line become the pending records, in file
  // order. Skipped lines (torn or garbled) are counted in skipped_lines(). A missing
  // file is an empty journal. Fails only when the file exists but cannot be read.
  Status load() EXCLUDES(mutex_);

  // A new client order id, unique across restarts: "qv", the time in milliseconds
  // and a sequence number in base 36, and random letters; at most 36 characters of
  // [a-z0-9-].
  std::string new_client_order_id() EXCLUDES(mutex_);

  // Appends the record and syncs it to disk; it is then pending. On failure nothing
  // is pending and the order must not be sent.
  Status record(const JournalRecord& record) EXCLUDES(mutex_);

  // Appends the done line for `client_order_id` and syncs it. An id that is not
  // pending changes nothing. When no record is left pending the file is compacted.
  // On failure the record stays pending (a later start asks the exchange again).
  Status mark_done(const std::string& client_order_id) EXCLUDES(mutex_);

  // Rewrites the file with the pending records only.
  Status compact() EXCLUDES(mutex_);

  std::vector<JournalRecord> pending() const EXCLUDES(mutex_);
  int skipped_lines() const EXCLUDES(mutex_);

 private:
  Status append(const std::string& line) REQUIRES(mutex_);
  Status compact_locked() REQUIRES(mutex_);

  const std::string path_;
  mutable Mutex mutex_;
  std::vector<JournalRecord> pending_ GUARDED_BY(mutex_);
  int skipped_lines_ GUARDED_BY(mutex_) = 0;
  int64_t sequence_ GUARDED_BY(mutex_) = 0;
  // A write failed part-way or the file ended in a torn line: an append would join
  // its text to that line, so the file is rewritten first.
  bool rewrite_first_ GUARDED_BY(mutex_) = false;
};

}  // namespace quolva
