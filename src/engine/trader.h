// Trader: what the market does to each pair. It turns depth events into decisions,
// places the orders (each under a client order id the order journal holds before the
// request leaves: armed ahead of time for the pair's next order, else written with
// the order), follows them until the exchange says what became of them, and keeps
// each pair's market rules and balances up to date.
//
// One file a job: trader.cpp runs the trading step, the side decision and the order
// wait; orders.cpp places orders and arms their ids; fill_recording.cpp applies a fill
// to its pair and writes its ledger row; journal_settling.cpp settles the journal's
// orders at a pass; market_rules.cpp takes the market rules and the balances;
// symbol_status.cpp takes a fresh exchange information and keeps orders off a symbol
// the exchange does not trade.
//
// Every member function runs with the trading state's lock held (the caller's), and
// those that ask the exchange or sync the pair list drop it while they wait: after
// such a call the caller must look its pair up again.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/decimal.h"
#include "base/log.h"
#include "base/result.h"
#include "engine/ledger.h"
#include "engine/order_journal.h"
#include "engine/trading_events.h"
#include "engine/trading_state.h"
#include "exchange/client.h"

namespace quolva {

// What an order's status, as the order query shows it, means for the pair.
enum class OrderFate {
  kOpen,       // NEW, PARTIALLY_FILLED or a status still on its way: wait
  kFilled,     // FILLED, or ended (cancelled, expired, rejected) after a part filled
  kNotFilled,  // ended with nothing filled: the pair keeps its side
};
OrderFate fate_of(const exchange::Order& order);
// The average price an order filled at (its quote amount over its quantity), or its
// own price when nothing filled; 0 when neither reads as a number.
float fill_price(const exchange::Order& order);


// Who asked for an order: the side decision, or the operator (Buy NOW, Sell NOW).
enum class OrderOrigin { kDecision, kManual };


struct OrderSideTexts;  // an order side's words in the order messages

class Trader {
 public:
  // `run_marker_path` is the file written at the first depth event of the process
  // (".prgrunok" of the working directory), which tells the launcher that this
  // version reached live market data. `journal` and `ledger` must be loaded before
  // the first pass; every fill gets its row in `ledger`.
  Trader(TradingState& state, exchange::Client& client, std::string run_marker_path, OrderJournal& journal,
         Ledger& ledger);

  // The trading step for one depth event, on the stream's reading task: stores the
  // best ask and bid, runs the periodic actions (balances every 60 counted events,
  // server time every 3600, log trimming every 18000, the order-size check every
  // 30th), serves a manual buy or sell, then runs the side decision or, while an
  // order is awaited, the order wait. A pair left resting without an armed id that
  // fits it (its side or row was edited) is armed. Then the pair's point goes into
  // the price history, once both prices are known.
  void on_depth_event(const exchange::DepthEvent& event) REQUIRES(state_.mutex());

  // Tells clang's lock analysis that the caller, which locked the trading state
  // through a reference of its own, holds this trader's lock: both name the one
  // TradingState the trader was built with. Does nothing at run time.
  void lock_is_held() const ASSERT_CAPABILITY(state_.mutex()) {}

  // A supervisor pass's set-up: `rows` become the stored list, the list in force and
  // the live pair states (carrying over the state of pairs still listed); then the
  // market rules and the balances. Returns the stream subscriptions, one per
  // distinct symbol.
  exchange::Subscriptions begin_pass(std::vector<PairConfig> rows) REQUIRES(state_.mutex());

  // Settles the journal's pending orders before the pass trades: asks the exchange
  // for each by its client order id. Filled (wholly, or partly and then ended): the
  // pair flips as the order wait would have flipped it and the pair list is written.
  // Still open: the pair awaits it. Unknown to the exchange: it never arrived; the
  // pair stays as it is. The exchange cannot be asked: the pair awaits the order, so
  // it places no new one, and the order wait keeps asking. Each outcome is a status
  // log line and the pair's info line. A filled order whose row is not in the ledger
  // gets it (its trades asked for by order id), also when its pair is no longer
  // listed. The journal's armed ids are asked about too: one the exchange knows was
  // sent and is settled as above (its price from the exchange's order); one it does
  // not know stays the pair's armed id while the pair is at the same position on the
  // same side, else it is dropped. Then the journal is compacted and every pair
  // resting on a side without an armed id gets one.
  void settle_journal() REQUIRES(state_.mutex());

  // For crash tests: from now on the process kills itself (SIGKILL) just before an
  // order's request would leave. Any thread.
  void die_before_order_requests() { die_before_request_.store(true); }

  // From now on no order is sent (the process is ending); an order already on its
  // way finishes its request and its journal record. Any thread.
  void refuse_new_orders() { refusing_orders_.store(true); }

  // Takes each pair's quantity decimals (LOT_SIZE minQty), least order value
  // (NOTIONAL, or the legacy MIN_NOTIONAL) and symbol status from the exchange
  // information, and whether it is followed (market_data.h). A pair not listed, or a
  // filter that is missing, keeps its value.
  void apply_market_rules() REQUIRES(state_.mutex());

  // A fresh read of the exchange information (its refresh's thread, never the
  // stream's): it becomes the one in force and the market rules are taken from it. A
  // pair whose symbol the information in force listed and `info` does not is
  // delisted; the pairs whose listing or status changed say so (status log, their
  // lines, a pair_error notification once, the quolva_symbol_trading metric). Returns
  // true when the set of followed pairs changed: their stream needs a new pass.
  bool take_exchange_info(std::shared_ptr<const exchange::ExchangeInfo> info) REQUIRES(state_.mutex());

  // Called after a refusal that names the symbol or a filter, to have the exchange
  // information read again; must return at once (it only wakes the refresh). None by
  // default. Set before any trading step runs; constant after.
  void set_exchange_info_wanted(std::function<void()> ask) { exchange_info_wanted_ = std::move(ask); }

  // Refreshes every pair's free balances and the amounts of its next orders from the
  // account. Fails with Error::code 1 when the request failed (from the third failure
  // in a row the global error line says so), 2 when a pair's base, quote or the BNB
  // balance is missing (later pairs are then not refreshed).
  Status refresh_balances() REQUIRES(state_.mutex());

  // A market BUY for pair i at `price` (the event's best ask), spending buy_amount of
  // the quote asset; `profit` (a fraction) only goes into the message. Refused while
  // the last order-size check failed, while paused, or at price 0. On success the
  // pair awaits the order and its stored row's buyvalue holds the price. A manual
  // order is marked so in the order log, the journal and the ledger, and is written
  // to the journal before it is sent (it never takes the pair's armed id).
  void place_buy(int i, float price, float profit, OrderOrigin origin = OrderOrigin::kDecision)
      REQUIRES(state_.mutex());
  // The SELL twin at the best bid, selling sell_quantity of the base asset; there is
  // no zero-price refusal. On success the stored row's sellvalue holds the price.
  void place_sell(int i, float price, float profit, OrderOrigin origin = OrderOrigin::kDecision)
      REQUIRES(state_.mutex());

  // For tests of the whole program: the length of a minute of the wait after repeated
  // refusals (order_refusals.cpp), 60000 unless set. Before the first trading step.
  void set_refusal_minute_ms(int64_t ms) { refusal_minute_ms_ = ms > 0 ? ms : kMinute_ms; }

  // True when the order pair i's side would place now, cut to its decimal places and
  // valued at the current price, reaches min_notional (equal passes). A pair on
  // neither side passes.
  bool check_order_size(int i, float ask, float bid) REQUIRES(state_.mutex());

 private:
  void place(int i, float price, float profit, Side side, OrderOrigin origin) REQUIRES(state_.mutex());
  // The refusals that repeat, and the orders the exchange expires (order_refusals.cpp).
  // A refusal of pair i with the code of the ones before it lengthens the run; from
  // the third in a row the pair's automatic orders wait, 1 minute doubling at each
  // further one up to 1 hour, which the pair's error line, the status log and the order
  // log say. Another code starts a new run; an order the exchange takes ends it.
  void count_refusal(int i, const Error& error) REQUIRES(state_.mutex());
  void count_success(int i) REQUIRES(state_.mutex());
  // True while pair i's wait runs (the decision then places nothing); a wait that has
  // run out ends here.
  bool waits_after_refusals(int i) REQUIRES(state_.mutex());
  // Ends pair i's wait and its run, for `why` ("a manual order", ...), saying so when
  // a wait ran.
  void end_refusal_wait(int i, const std::string& why) REQUIRES(state_.mutex());
  // An order the exchange expired (EXPIRED with an expiryReason): its pair's error
  // line, the status and order logs and an order_refused notice say "expired by the
  // exchange: " with the reason and what filled. The fill, if any, is recorded as
  // for any order that ended after a part filled.
  void report_expiry(int i, const std::string& symbol, const exchange::Order& order) REQUIRES(state_.mutex());
  // The status log and the error lines of the pairs left out of market data, and
  // the info line of those that came back (`before`: each pair's state until now).
  // A pass says it of every pair left out; a refresh of the exchange information,
  // which comes far more often, only of those whose state changed.
  void report_market_data(const std::vector<MarketData>& before, bool changes_only = false) REQUIRES(state_.mutex());
  // The status log and the lines of the pairs whose symbol stopped or started trading
  // (`before`: each pair's status until now), and the metric of every pair's symbol.
  void report_symbol_statuses(const std::vector<std::string>& before) REQUIRES(state_.mutex());
  // The gate before every order: false while the exchange does not trade pair i's
  // symbol. A refused manual order says why on the pair's error line.
  bool exchange_takes_orders(int i, Side side, OrderOrigin origin) REQUIRES(state_.mutex());
  // What the balance shortfall of pair i, whose check just failed, tells the events.
  BalanceShortfall shortfall_of(int i, float ask, float bid) const REQUIRES(state_.mutex());
  // The steps of place(). may_place says why it refuses on the diagnostic log;
  // announce_order returns the order's journal record; order_failed and order_placed
  // take the exchange's answer (they look the pair up again).
  bool may_place(int i, float price, Side side) REQUIRES(state_.mutex());
  // `client_order_id` is the pair's armed id, or empty for a new one.
  JournalRecord announce_order(int i, float price, float profit, Side side, const OrderSideTexts& texts,
                               const std::string& client_order_id, OrderOrigin origin) REQUIRES(state_.mutex());
  void order_failed(int i, const JournalRecord& record, const Error& error, const OrderSideTexts& texts)
      REQUIRES(state_.mutex());
  void order_placed(int i, const JournalRecord& record, const exchange::OrderReply& reply) REQUIRES(state_.mutex());
  void side_decision(int i, Side side, float price) REQUIRES(state_.mutex());
  void take_price(PairState& p, bool sell, float price) REQUIRES(state_.mutex());
  bool fallen_back_from_extreme(PairState& p, bool sell, float price) REQUIRES(state_.mutex());
  void order_wait(int i, const std::string& symbol) REQUIRES(state_.mutex());
  // The steps of the order wait (the lock is dropped for each request): true when the
  // awaited order is no longer in the open orders, and when the order query says it
  // filled. Every other answer is handled there (still open, an error, ended without
  // a fill, never arrived) and the wait stops for this event.
  bool gone_from_open_orders(int i, const std::string& symbol) REQUIRES(state_.mutex());
  bool filled_by_query(int i, const std::string& symbol, const std::string& client_id) REQUIRES(state_.mutex());
  // Puts pair i on the side its awaited order's fill leaves it (the opposite of its order's), at the
  // order's price, writes the pair list and, once it is on disk, marks the order done
  // in the journal.
  void record_fill(int i, const std::string& symbol) REQUIRES(state_.mutex());
  // Ends the wait for pair i's order without a fill (it never arrived, or ended with
  // nothing filled): the pair stays on its side and the journal record is done.
  void drop_awaited(int i, const std::string& symbol, const std::string& line) REQUIRES(state_.mutex());
  // Pair i awaits the journal's `record`; `order_id` 0 while the exchange's id is
  // not known. The stored row takes the record's price; an armed record has none,
  // and the price is then taken from the exchange's order when it fills.
  void await(int i, const std::string& symbol, const JournalRecord& record, int64_t order_id)
      REQUIRES(state_.mutex());
  // Marks the record done in the journal (the lock is dropped while it syncs); a
  // failure is logged and the record stays pending.
  void mark_done(const std::string& client_order_id) REQUIRES(state_.mutex());
  // True when pair i rests on a side (not awaiting an order, not left out of market data) at the
  // position, with the symbol and on the side `armed` was made for.
  bool armed_fits(int i, const JournalRecord& armed) const REQUIRES(state_.mutex());
  // Arms every pair resting on a side without an armed id, and drops the armed ids
  // that no longer fit their pair, in one journal sync (the lock is dropped for it).
  // Does nothing while the journal is being settled. A failure is logged: the pairs
  // then order the slower way, journal record first, until a later arming works
  // (after the next outcome, or every 60 counted events).
  void arm_resting_pairs() REQUIRES(state_.mutex());
  // True when pair i rests on a side without an armed id that fits it.
  bool needs_armed_id(int i) const REQUIRES(state_.mutex());
  // Pair i's armed id for an order on `side`, which it then no longer holds; empty
  // when it has none that fits.
  std::string take_armed_id(int i, Side side) REQUIRES(state_.mutex());
  // Sets pair i's reference price for `side` in its state and its stored row.
  void set_order_price(int i, const std::string& symbol, Side side, float price) REQUIRES(state_.mutex());

  // A filled order's ledger row, written as part of applying its outcome. The
  // journal record of a fill is done once its row is written and the pair list
  // holds the flip; until then a restart finds it and completes what is missing.
  struct FillToRecord {
    std::string client_order_id;
    std::string symbol;
    int64_t order_id = 0;
    Side side = Side::kBuy;
    float price = 0;                // the pair's new last price once it filled
    bool manual = false;            // asked for by the operator
    float fallback_reference = 0;   // the pair's own last opposite price, for a first fill
    exchange::OrderReply reply;     // the order's reply when it was placed by this process
    bool price_unknown = false;     // awaited under an armed id: the price comes from the exchange
  };
  // What is known of pair i's awaited order for its row (taken before it flips).
  FillToRecord fill_of_pair(int i, const std::string& symbol) REQUIRES(state_.mutex());
  // Writes the row (asking for the order's trades when its reply showed no whole fill;
  // the lock is dropped for that and for the write). False when it could not: the
  // fill is kept and tried again by write_pending_rows(); the status log and the
  // global error line say so once.
  bool write_row(const FillToRecord& fill) REQUIRES(state_.mutex());
  // The assets a fill's row names and the places of its amounts: the exchange
  // information's, else the pair's, else the symbol split at a common quote asset.
  struct FillAssets {
    std::string base;
    std::string quote;
    exchange::AmountPlaces places;
  };
  FillAssets assets_of(const std::string& symbol) const REQUIRES(state_.mutex());
  Decimal bnb_price_in(const std::string& quote) const REQUIRES(state_.mutex());
  // A fill's trades and their time: the reply's, or the exchange's trade list when the
  // reply showed no whole fill (the lock is dropped for it). No trades when neither has any.
  struct FillTrades {
    std::vector<exchange::TradeFill> trades;
    int64_t time_ms = 0;
  };
  FillTrades trades_of(const FillToRecord& fill) REQUIRES(state_.mutex());
  // Builds the row with its profit and appends it (the lock is dropped for the write).
  Result<LedgerRow> append_row(const FillToRecord& fill, const FillTrades& traded, const FillAssets& assets,
                               const Decimal& bnb_price) REQUIRES(state_.mutex());
  // A journal record's fill as settling at start knows it (no reply).
  static FillToRecord settled_fill(const JournalRecord& record, int64_t order_id, float reference);
  void write_pending_rows() REQUIRES(state_.mutex());
  // Marks the record done once neither its pair list save nor its row is pending.
  void finish_fill(const std::string& client_order_id) REQUIRES(state_.mutex());
  void report_check_failure(int i, const std::string& err) REQUIRES(state_.mutex());
  // The pair a journal record names: the same position if it still holds the
  // symbol, else the first pair with the symbol (the list may have been edited).
  int pair_of(const JournalRecord& record) const REQUIRES(state_.mutex());
  // One outcome of settling: a status log line and the pair's info line.
  void report_settled(int i, const std::string& line) REQUIRES(state_.mutex());
  // Settles one journal record (journal_settling.cpp), then one function per outcome:
  // its pair left out of market data, the exchange unable to tell, an armed id never
  // used, an order that never arrived, one whose pair is gone, and the order's fates.
  void settle_record(const JournalRecord& r) REQUIRES(state_.mutex());
  void settle_left_out(const JournalRecord& r) REQUIRES(state_.mutex());
  void settle_unanswered(int i, const JournalRecord& r, const Error& error) REQUIRES(state_.mutex());
  void settle_unused_armed(const JournalRecord& r) REQUIRES(state_.mutex());
  void settle_never_arrived(int i, const JournalRecord& r) REQUIRES(state_.mutex());
  void settle_unlisted(const JournalRecord& sent, const exchange::Order& order, OrderFate fate,
                       const std::string& named) REQUIRES(state_.mutex());
  void settle_open(int i, const JournalRecord& r, const JournalRecord& sent, const exchange::Order& order,
                   const std::string& named) REQUIRES(state_.mutex());
  void settle_not_filled(int i, const JournalRecord& r, const exchange::Order& order, const std::string& named)
      REQUIRES(state_.mutex());
  void settle_filled(int i, const JournalRecord& r, const JournalRecord& sent, const exchange::Order& order,
                     const std::string& named) REQUIRES(state_.mutex());
  void periodic_actions() REQUIRES(state_.mutex());
  // on_depth_event without the price history.
  void trading_step(const exchange::DepthEvent& event) REQUIRES(state_.mutex());
  // The steps of trading_step(). store_prices takes the event's best ask and bid into
  // its pair and returns the pair's position, or -1 when the step ends there (an
  // unknown symbol, a pair left out, a side of the book missing or unreadable).
  int store_prices(const exchange::DepthEvent& event, float& ask, float& bid) REQUIRES(state_.mutex());
  // The order-size check; its failure after a pass is a balance shortfall for the events.
  void check_size_of_next_order(int i, float ask, float bid) REQUIRES(state_.mutex());
  // A manual buy, then a manual sell, each dropped while an order is awaited. False
  // when pair i is no longer where it was.
  bool serve_manual_orders(int i, const std::string& symbol, float ask, float bid) REQUIRES(state_.mutex());

  TradingState& state_;
  exchange::Client& client_;
  Log& log_;
  const std::string run_marker_path_;
  OrderJournal& journal_;
  Ledger& ledger_;
  static constexpr int64_t kMinute_ms = 60000;
  int64_t refusal_minute_ms_ = kMinute_ms;  // constant once trading runs
  std::atomic<bool> run_marker_written_{false};
  std::atomic<bool> refusing_orders_{false};
  std::atomic<bool> die_before_request_{false};
  std::function<void()> exchange_info_wanted_;  // set before trading starts
  // Each pair's armed id by pair position: known never to have been used for a
  // request, its "armed" line synced.
  std::map<int32_t, JournalRecord> armed_ids_ GUARDED_BY(state_.mutex());
  bool arming_ GUARDED_BY(state_.mutex()) = false;    // an arming waits for its sync
  bool settling_ GUARDED_BY(state_.mutex()) = false;  // the journal's records are being asked about
  bool arming_failed_ GUARDED_BY(state_.mutex()) = false;  // the last arming could not be written
  // Client order ids of fills applied in memory whose pair list save failed.
  std::vector<std::string> fills_not_on_disk_ GUARDED_BY(state_.mutex());
  // Orders awaited by client order id: their side and, once placed, their reply.
  std::map<std::string, FillToRecord> awaited_orders_ GUARDED_BY(state_.mutex());
  // Fills whose ledger row could not be written yet, oldest first.
  std::vector<FillToRecord> rows_not_written_ GUARDED_BY(state_.mutex());
  bool ledger_failure_reported_ GUARDED_BY(state_.mutex()) = false;
};

}  // namespace quolva
