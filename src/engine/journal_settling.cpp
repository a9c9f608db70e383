// Settling the order journal before a pass trades: each order the journal holds, and
// each armed id, is asked about by its client order id, and what the exchange says
// of it is applied to its pair, one function per outcome.
#include <algorithm>
#include <string>
#include <utility>

#include "base/number_text.h"
#include "engine/trader.h"

namespace quolva {

int Trader::pair_of(const JournalRecord& r) const {
  return state_.pair_still_at(r.pair, r.symbol) ? r.pair : state_.find_pair(r.symbol);
}

void Trader::report_settled(int i, const std::string& line) {
  log_.info(line);
  state_.set_pair_line(i, LineLevel::kInfo, line);
}

void Trader::settle_journal() {
  settling_ = true;
  auto [pending, armed] = state_.mutex().run_unlocked([&] { return std::pair(journal_.pending(), journal_.armed()); });
  pending.insert(pending.end(), armed.begin(), armed.end());
  for (const JournalRecord& r : pending) settle_record(r);
  const Status compacted = state_.mutex().run_unlocked([&] { return journal_.compact(); });
  if (!compacted.ok()) log_.error(join("Order journal:", compacted.error().text));
  settling_ = false;
  arm_resting_pairs();
}

void Trader::settle_record(const JournalRecord& r) {
  const int known = pair_of(r);
  // Followed by this process already (a later pass): the order wait goes on.
  if (known >= 0 && state_.pairs_[static_cast<size_t>(known)].order.client_id() == r.client_order_id) return;
  // Armed by this process and never used: there is nothing to ask.
  if (r.armed && std::any_of(armed_ids_.begin(), armed_ids_.end(), [&](const auto& held) {
        return held.second.client_order_id == r.client_order_id;
      }))
    return;
  if (known >= 0 && state_.pairs_[static_cast<size_t>(known)].left_out()) return settle_left_out(r);

  auto queried = state_.mutex().run_unlocked([&] { return client_.query_order(r.symbol, r.client_order_id); });
  const int i = pair_of(r);
  if (!queried.ok() && queried.error().code != exchange::kUnknownOrder) return settle_unanswered(i, r, queried.error());
  if (!queried.ok() && r.armed) return settle_unused_armed(r);
  if (!queried.ok()) return settle_never_arrived(i, r);

  const exchange::Order& order = queried.value();
  // An order sent under an armed id before its details were written: its price is
  // the exchange's.
  JournalRecord sent = r;
  if (r.armed) {
    sent.price = fill_price(order);
    sent.armed = false;
  }
  const std::string named = format("OrderID : %lld (%s, %s)", static_cast<long long>(order.order_id),
                                   r.client_order_id.c_str(), r.symbol.c_str()) +
                            (r.manual ? kManualMark : "");
  const OrderFate fate = fate_of(order);
  if (i < 0) return settle_unlisted(sent, order, fate, named);
  switch (fate) {
    case OrderFate::kOpen: return settle_open(i, r, sent, order, named);
    case OrderFate::kNotFilled: return settle_not_filled(i, r, order, named);
    case OrderFate::kFilled: return settle_filled(i, r, sent, order, named);
  }
}

// The exchange cannot be asked about a symbol it does not list. An armed id of such a
// pair was never confirmed and is given up; an order stays pending and is asked about
// at a pass that finds the symbol listed.
void Trader::settle_left_out(const JournalRecord& r) {
  if (r.armed) {
    log_.diag("Armed order id", r.client_order_id, "of", r.symbol, "dropped: the pair is left out of market data");
    mark_done(r.client_order_id);
  } else {
    log_.error("Order " + r.client_order_id + " of " + r.symbol + " is asked about once " + r.symbol +
               " is listed again");
  }
}

void Trader::settle_unanswered(int i, const JournalRecord& r, const Error& error) {
  const std::string line = "Order " + r.client_order_id + " of " + r.symbol + ": the exchange cannot tell its state (" +
                           error.text + "); no new order for the pair until it can";
  report_settled(i, line);
  if (i >= 0) await(i, r.symbol, r, 0);
}

// Never sent. The pair keeps the same id while it rests as it did: an order still on
// its way when the process stopped, arriving late, then cannot be followed by a second
// one under a new id.
void Trader::settle_unused_armed(const JournalRecord& r) {
  if (armed_fits(r.pair, r) && !armed_ids_.contains(r.pair)) {
    armed_ids_[r.pair] = r;
    log_.diag("Armed order id", r.client_order_id, "of", r.symbol, "unused; the pair keeps it");
  } else {
    log_.diag("Armed order id", r.client_order_id, "of", r.symbol, "unused; dropped");
    mark_done(r.client_order_id);
  }
}

void Trader::settle_never_arrived(int i, const JournalRecord& r) {
  report_settled(i, "Order " + r.client_order_id + " of " + r.symbol +
                        " never reached the exchange; the pair stays as it is");
  mark_done(r.client_order_id);
}

// An order whose pair is no longer listed: one still open is asked about again at the
// next pass; one that filled is kept in the ledger all the same.
void Trader::settle_unlisted(const JournalRecord& sent, const exchange::Order& order, OrderFate fate,
                             const std::string& named) {
  if (fate == OrderFate::kOpen) return;
  report_settled(-1, named + " " + order.status + "; its pair is no longer listed, nothing applied");
  if (fate == OrderFate::kNotFilled || write_row(settled_fill(sent, order.order_id, 0))) {
    mark_done(sent.client_order_id);
  }
}

void Trader::settle_open(int i, const JournalRecord& r, const JournalRecord& sent, const exchange::Order& order,
                         const std::string& named) {
  report_settled(i, named + " still open; the pair awaits it");
  // A price taken from an order that has not filled yet is no price: it comes with
  // the fill.
  await(i, r.symbol, r.armed ? r : sent, order.order_id);
}

void Trader::settle_not_filled(int i, const JournalRecord& r, const exchange::Order& order,
                               const std::string& named) {
  report_settled(i, named + " " + order.status + " with nothing filled; the pair stays as it is");
  mark_done(r.client_order_id);
}

// An order of the pair's own side flips it: a pair on the other side already had the
// fill saved. One against the side leaves the side as it was, and is applied again
// (the same side and price; its ledger row only when missing).
void Trader::settle_filled(int i, const JournalRecord& r, const JournalRecord& sent, const exchange::Order& order,
                           const std::string& named) {
  const PairState& p = state_.pairs_[static_cast<size_t>(i)];
  if (p.side != r.pair_side && p.side == opposite(r.side)) {
    // The flip reached the pair list before the process stopped; the row may not
    // have reached the ledger.
    const bool in_ledger = ledger_.contains(r.client_order_id);
    report_settled(i, named + (in_ledger ? " filled; already recorded" : " filled; its ledger row is written now"));
    const float reference = p.last_price(opposite(r.side));
    if (in_ledger || write_row(settled_fill(sent, order.order_id, reference))) mark_done(r.client_order_id);
    return;
  }
  report_settled(i, named + " filled while the program was stopped; recording it now");
  await(i, r.symbol, sent, order.order_id);
  state_.vitals().order_filled();
  record_fill(i, r.symbol);
}

}  // namespace quolva
