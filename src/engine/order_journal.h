// The order journal, config/orders.journal: every order the program sends can be
// found here at the next start. A process that is killed (or loses power) between
// sending an order and recording its fill in the pair list finds the order here and
// asks the exchange what became of it, instead of forgetting a trade the exchange
// made.
//
// No write waits between a decision and its request. Each pair resting on a side has
// an "armed" client order id, written and synced ahead of time (at start, and after
// each of its orders' outcomes): the pair's next order goes out at once with that id,
// and its "order" line, with the price and quantity, follows after the request. A
// start that finds an armed id asks the exchange about it like about any order: the
// exchange either knows it (the order was sent) or never heard of it (the pair is
// still armed with it). An order without an armed id (a manual order, or arming
// failed) is written and synced before its request instead.
//
// The file is a text of lines, each ending in a checksum: "armed" lines (id, pair
// position, symbol, the order's side and the pair's side), "order" lines (the same,
// the price and quantity, and "manual" for an order the operator asked for) and
// "done" lines once an order's outcome is recorded in the pair list (or it is known
// never to have reached the exchange), or an armed id is given up. A file may hold no
// "armed" line at all. A line cut short by a crash, or garbled, is skipped when the
// file is read. The file is rewritten (temp file, sync, rename) with what is still
// armed or pending at start and whenever no order is pending any more.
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
  Side side = Side::kBuy;  // the order's side
  Side pair_side = Side::kNeither;           // the side the pair was on: a fill flips it from there
  float price = 0;                           // the price the decision took
  std::string quantity;                      // the quantity text sent
  bool armed = false;  // an armed id: no price or quantity, the order may not exist
  bool manual = false;  // asked for by the operator (Buy NOW, Sell NOW), not by a decision

  bool operator==(const JournalRecord&) const = default;
};

class OrderJournal {
 public:
  explicit OrderJournal(std::string path);
  OrderJournal(const OrderJournal&) = delete;
  OrderJournal& operator=(const OrderJournal&) = delete;

  // Reads the file: orders without a done line become the pending records, in file
  // order, and armed ids without an order or done line the armed records. Skipped
  // lines (torn or garbled) are counted in skipped_lines(). A missing file is an
  // empty journal. Fails only when the file exists but cannot be read.
  Status load() EXCLUDES(mutex_);

  // A new client order id, unique across restarts: "qv", the time in milliseconds
  // and a sequence number in base 36, and random letters; at most 36 characters of
  // [a-z0-9-].
  std::string new_client_order_id() EXCLUDES(mutex_);

  // Appends the record and syncs it to disk; it is then pending (and no longer armed,
  // when its id was). On failure nothing new is pending: an order without an armed id
  // must then not be sent.
  Status record(const JournalRecord& record) EXCLUDES(mutex_);

  // Appends a "done" line for each id of `dropped` that is armed and an "armed" line
  // for each of `armed` (its price and quantity are not kept), and syncs once. On
  // success the ids of `armed` are armed and those of `dropped` no longer are; on
  // failure nothing changes.
  Status arm(const std::vector<JournalRecord>& armed, const std::vector<std::string>& dropped) EXCLUDES(mutex_);

  // Appends the done line for `client_order_id` (a pending record or an armed id) and
  // syncs it. An id that is neither changes nothing. When no record is left pending
  // the file is compacted. On failure the record stays pending (a later start asks
  // the exchange again).
  Status mark_done(const std::string& client_order_id) EXCLUDES(mutex_);

  // Rewrites the file with the pending records and the armed ids only.
  Status compact() EXCLUDES(mutex_);

  // Orders whose outcome is not recorded yet, in file order.
  std::vector<JournalRecord> pending() const EXCLUDES(mutex_);
  // Armed ids not used by an order that has its "order" line, in file order.
  std::vector<JournalRecord> armed() const EXCLUDES(mutex_);
  int skipped_lines() const EXCLUDES(mutex_);

 private:
  // Appends `text`, whole lines numbering `lines`, and syncs it.
  Status append(const std::string& text, int lines) REQUIRES(mutex_);
  Status compact_locked() REQUIRES(mutex_);
  void compact_when_only_armed() REQUIRES(mutex_);

  const std::string path_;
  mutable Mutex mutex_;
  std::vector<JournalRecord> pending_ GUARDED_BY(mutex_);
  std::vector<JournalRecord> armed_ GUARDED_BY(mutex_);
  int64_t lines_on_disk_ GUARDED_BY(mutex_) = 0;  // whole lines in the file, spent ones too
  int skipped_lines_ GUARDED_BY(mutex_) = 0;
  int64_t sequence_ GUARDED_BY(mutex_) = 0;
  // A write failed part-way or the file ended in a torn line: an append would join
  // its text to that line, so the file is rewritten first.
  bool rewrite_first_ GUARDED_BY(mutex_) = false;
};

}  // namespace quolva
