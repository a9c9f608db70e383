/*
 * Replays a recording through the trading step and pairs the orders it sends with the recorded
 * ones. run() feeds records to take(), which gathers an anchor with the records that follow it up
 * to the next anchor. process() then notes the daemon's orders from the recorded outcomes, hands
 * those outcomes to the RecordedExchange and drives the trader from the anchor. During the step
 * the exchange calls back into catch_up(), which applies operator actions by sequence number, and
 * sent(), which collects the replay's orders. At the end run() matches the two lists and
 * cause_of() explains what is left over.
 */
#include "app/parity.h"

#include <algorithm>
#include <map>
#include <memory>
#include <set>

#include "app/recorded_exchange.h"
#include "app/scratch_dir.h"
#include "base/json_writer.h"
#include "base/log.h"
#include "base/number_text.h"
#include "engine/ledger.h"
#include "engine/order_journal.h"
#include "engine/record_lines.h"
#include "engine/record_payloads.h"
#include "engine/trader.h"
#include "engine/trading_recording.h"
#include "engine/trading_state.h"

namespace quolva {

namespace {

// An anchor opens a step. Records of the other kinds are gathered behind the latest anchor and
// replayed together with it.
bool is_anchor(RecordKind kind) {
  return kind == RecordKind::kDepth || kind == RecordKind::kStart || kind == RecordKind::kPass ||
         kind == RecordKind::kState;
}

// The kinds that catch_up() applies to the replay's state. Outcomes are left out because they
// reach the replay as the exchange's answers.
bool is_action(RecordKind kind) {
  return kind == RecordKind::kEdit || kind == RecordKind::kApply || kind == RecordKind::kPairs ||
         kind == RecordKind::kPause || kind == RecordKind::kManual;
}

std::string side_word(Side side) { return side == Side::kBuy ? "BUY" : "SELL"; }

// The trigger price of an order of `side` at `event`.
float price_at(const exchange::DepthEvent& event, Side side) {
  // A buy is priced at the first ask and a sell at the first bid. An empty side or unreadable
  // price gives 0, which the report takes as unknown.
  const auto& levels = side == Side::kBuy ? event.asks : event.bids;
  return levels.empty() ? 0.0f : parse_float32(levels.front().price).value_or(0.0f);
}

// True when stored row p holds pair `symbol`: an action recorded for it applies.
bool stored_at(const TradingState& state, int p, const std::string& symbol) REQUIRES(state.mutex()) {
  return p >= 0 && static_cast<size_t>(p) < state.stored_pairs().size() &&
         state.stored_pairs()[static_cast<size_t>(p)].symbol() == symbol;
}

// Records missing from the recording: `missing` after record `after_seq`.
struct Gap {
  int64_t after_seq = 0;
  int64_t missing = 0;
  int64_t time_ms = 0;  // of the record after the gap
};

// One order of either side, with what its cause needs.
struct Placed {
  ParityOrder order;
  int64_t at_seq = 0;             // the record the replay was on when it was sent
  int64_t process_start_seq = 0;  // the process it belongs to began at this record
  bool event_missing = false;     // the daemon's order names a depth event the recording lacks
  bool without_state = false;     // sent while the replay had no state of the daemon's
  std::string fixed_cause;        // a cause known when it was found
};

// One replay, from the first record to the report. The exchange's callbacks capture this, so the
// object must stay where it was built: a copy's exchange would call back into the old one.
class ParityRun {
 public:
  explicit ParityRun(const ParityInputs& inputs)
      : inputs_(inputs),
        exchange_([this](int64_t seq) { catch_up(seq); },
                  [this](const RecordedExchange::SentOrder& order) { sent(order); }) {
    log_.set_diagnostic(false);
  }

  Result<ParityReport> run();

 private:
  void take(Record record);
  void process(const Record& anchor, const std::vector<Record>& segment);
  void note_live_orders(const Record& anchor, const std::vector<Record>& segment);
  // What the step's first record does to the replay: a new process, a pass, a
  // snapshot taken up, or a depth event through the trading step.
  void take_anchor(const Record& anchor);
  void new_world();
  void catch_up(int64_t before_seq);
  void apply_action(TradingState& state, const Record& record) REQUIRES(state.mutex());
  void sent(const RecordedExchange::SentOrder& order);
  void check_ledger();
  std::string cause_of(const Placed& placed) const;
  bool in_window(int64_t time_ms) const { return time_ms >= inputs_.from_ms && time_ms <= inputs_.to_ms; }

  const ParityInputs& inputs_;
  // Declared ahead of the journal, ledger and trader, so the folder outlives the objects that were
  // given paths inside it.
  ScratchDir scratch_;
  Log log_;
  RecordedExchange exchange_;
  std::unique_ptr<TradingState> state_;
  std::unique_ptr<OrderJournal> journal_;
  std::unique_ptr<Ledger> ledger_;
  // Declared after the state, exchange, journal and ledger it is built on, so it is destroyed
  // before them.
  std::unique_ptr<Trader> trader_;
  bool ready_ = false;          // a world to trade in
  bool without_state_ = true;   // no pass or state since the process began (or the recording did)
  bool saw_trading_ = false;    // a record of the trading step's came

  std::optional<Record> anchor_;  // being gathered with its segment
  std::vector<Record> segment_;
  // While an anchor is replayed: its records, and which of its actions are applied.
  const Record* replaying_ = nullptr;
  const std::vector<Record>* replaying_segment_ = nullptr;
  // One flag per record of the segment, since catch_up() can run several times in a step and must
  // apply an action once.
  std::vector<bool> applied_;

  int64_t last_seq_ = 0;
  int64_t process_start_seq_ = 0;
  std::vector<Gap> gaps_;
  std::map<std::string, bool> live_manual_, replay_manual_;  // a manual order asked for, by symbol
  std::vector<Placed> live_, replayed_;
  // Order ids seen in the recording's outcomes; check_ledger() reports the ledger's fills whose id
  // is not among them.
  std::set<std::string> live_client_ids_;
  int64_t events_ = 0;
  int64_t first_ms_ = 0, last_ms_ = 0;
  std::string ledger_dir_ = "ledger";
  bool paper_ = false;
};

Result<ParityReport> ParityRun::run() {
  if (scratch_.path().empty()) return Error{system_error_text("create a scratch directory in", "/tmp")};
  bool past_end = false;
  for (const std::string& path : inputs_.files) {
    RecordLineReader reader;
    const Status read = for_each_record_line(path, [&](std::string_view line) {
      if (auto record = reader.read(line)) {
        // Records far enough past the span to hold its orders' outcomes: enough.
        if (record->kind == RecordKind::kDepth && record->time_ms > inputs_.to_ms) {
          past_end = true;
          return false;
        }
        take(std::move(*record));
      }
      return true;
    });
    if (!read.ok()) return read.error();
    // The callback's result concerns the file being read; this flag keeps the later files from
    // being read as well.
    if (past_end) break;
  }
  // A step is closed by the next anchor, and the last one has none, so it is processed here.
  if (anchor_) process(*anchor_, segment_);
  if (!saw_trading_) return Error{"the recording holds no trading (a recording of prices alone has no decisions)"};
  // Has to wait for the whole recording, which supplies the ledger's folder, the paper flag, the
  // time range and the known order ids. It also has to precede the matching, because it appends to
  // live_.
  if (!inputs_.working_dir.empty()) check_ledger();

  ParityReport report;
  // With no span given the inputs are the int64 limits, so the recording's own first and last
  // times become the reported span.
  report.from_ms = std::max(inputs_.from_ms, first_ms_);
  report.to_ms = std::min(inputs_.to_ms, last_ms_);
  report.events = events_;
  // An order of one side matches the other side's at the same event, pair and side.
  std::vector<bool> taken(replayed_.size(), false);
  // The pairing is one to one: a replayed order is used up by its match, so two equal orders of
  // the daemon at one event need two of the replay's. An order with event 0 has no depth event to
  // be compared at and goes straight to the differences.
  for (const Placed& live : live_) {
    if (!in_window(live.order.time_ms)) continue;
    bool matched = false;
    for (size_t r = 0; r < replayed_.size() && !matched && live.order.event != 0; ++r) {
      const ParityOrder& o = replayed_[r].order;
      // Exact float comparison works here because both prices come from price_at() on the same
      // recorded event.
      if (taken[r] || o.event != live.order.event || o.symbol != live.order.symbol || o.side != live.order.side ||
          o.price != live.order.price)
        continue;
      taken[r] = true;
      matched = true;
    }
    if (matched) {
      ++report.matched;
    } else {
      report.differences.push_back({true, live.order, cause_of(live)});
    }
  }
  for (size_t r = 0; r < replayed_.size(); ++r) {
    if (taken[r] || !in_window(replayed_[r].order.time_ms)) continue;
    report.differences.push_back({false, replayed_[r].order, cause_of(replayed_[r])});
  }
  // Merges both sides into one timeline. The sort is stable, so at equal times the daemon's orders
  // stay ahead of the replay's, as they were appended.
  std::stable_sort(report.differences.begin(), report.differences.end(),
                   [](const ParityDifference& a, const ParityDifference& b) {
                     return a.order.time_ms < b.order.time_ms;
                   });
  return report;
}

void ParityRun::take(Record record) {
  if (record.seq > 0) {
    if (record.kind == RecordKind::kStart) {
      // A start sets the count afresh instead of being compared with it, so a jump in the numbers
      // across a restart is not taken for a gap.
      last_seq_ = record.seq;
    } else {
      // Record 14 straight after record 10 gives a gap of 3 after record 10. The first numbered
      // record has nothing to compare with and only sets the base.
      if (last_seq_ > 0 && record.seq > last_seq_ + 1)
        gaps_.push_back({last_seq_, record.seq - last_seq_ - 1, record.time_ms});
      last_seq_ = std::max(last_seq_, record.seq);
    }
  }
  if (first_ms_ == 0) first_ms_ = record.time_ms;
  last_ms_ = std::max(last_ms_, record.time_ms);
  if (!is_anchor(record.kind)) {
    // Records ahead of the first anchor have no step to belong to and are dropped, though they
    // have already counted for gaps and times.
    if (anchor_) segment_.push_back(std::move(record));
    return;
  }
  // The finished step must be replayed before the next two lines replace it, because process()
  // works on references to this anchor and segment.
  if (anchor_) process(*anchor_, segment_);
  anchor_ = std::move(record);
  segment_.clear();
}

// Collects the daemon's side of the comparison from the step's outcomes. The records are walked in
// order, so a manual request marks the next order of its symbol, even one that comes in a later
// step.
void ParityRun::note_live_orders(const Record& anchor, const std::vector<Record>& segment) {
  for (const Record& r : segment) {
    if (r.kind == RecordKind::kManual) {
      if (auto action = parse_pair_action(r.json); action.ok()) live_manual_[action.value().symbol] = true;
      continue;
    }
    if (r.kind != RecordKind::kOutcome) continue;
    auto outcome = parse_outcome(r.json);
    if (!outcome.ok() || outcome.value().call != CallKind::kOrder) continue;
    const Outcome& o = outcome.value();
    live_client_ids_.insert(o.client_order_id);
    Placed placed;
    // True when the outcome names this step's depth event. The order then takes that record's time
    // and price, as sent() does for the replay's order; otherwise it keeps the outcome's time and
    // a price of 0.
    const bool at_anchor = anchor.kind == RecordKind::kDepth && anchor.seq == o.event;
    placed.order.event = o.event;
    placed.order.time_ms = at_anchor ? anchor.time_ms : r.time_ms;
    placed.order.symbol = o.symbol;
    placed.order.side = o.side;
    placed.order.price = at_anchor ? price_at(anchor.event, o.side) : 0.0f;
    placed.order.quantity = o.quantity;
    // Reads and clears the mark in one go, so one request accounts for one order; a symbol without
    // a request reads as false.
    placed.order.manual = std::exchange(live_manual_[o.symbol], false);
    if (o.error) placed.order.refused = o.error->text;
    // The point up to which cause_of() looks for gaps. Without an event the outcome's own number
    // stands in.
    placed.at_seq = o.event != 0 ? o.event : r.seq;
    placed.process_start_seq = process_start_seq_;
    placed.event_missing = o.event != 0 && !at_anchor;
    placed.without_state = without_state_;
    live_.push_back(std::move(placed));
  }
}

void ParityRun::process(const Record& anchor, const std::vector<Record>& segment) {
  // Depth records also occur in a recording of prices alone; a start, pass or state record shows
  // that the trading step ran.
  if (anchor.kind != RecordKind::kDepth) saw_trading_ = true;
  if (anchor.kind == RecordKind::kStart) {
    // The daemon's new process begins without the old one's trading state.
    process_start_seq_ = anchor.seq;
    without_state_ = true;
    if (auto start = parse_start(anchor.json); start.ok()) {
      paper_ = start.value().paper;
      ledger_dir_ = start.value().ledger;
    }
  }
  // Placed after the start handling, so the orders carry the new process's first record, and
  // before take_anchor(), so they carry without_state_ as it stood before this step's pass or
  // state cleared it.
  note_live_orders(anchor, segment);

  std::vector<RecordedExchange::StepOutcome> outcomes;
  for (const Record& r : segment) {
    if (r.kind != RecordKind::kOutcome) continue;
    if (auto o = parse_outcome(r.json); o.ok()) outcomes.push_back({r.seq, std::move(o).value()});
  }
  // The event pointer refers into the anchor, which lives until the step is over; steps other than
  // depth ones have no event to give.
  exchange_.begin_step(std::move(outcomes), anchor.kind == RecordKind::kDepth ? &anchor.event : nullptr);
  // Set before take_anchor(), because the exchange's callbacks read these members while the trader
  // runs.
  replaying_ = &anchor;
  replaying_segment_ = &segment;
  applied_.assign(segment.size(), false);

  take_anchor(anchor);
  // Applies the actions that no call during the step reached. It has to run before the segment
  // pointer is cleared, or it would return at once.
  catch_up(std::numeric_limits<int64_t>::max());
  exchange_.end_step();
  replaying_ = nullptr;
  replaying_segment_ = nullptr;
}

void ParityRun::take_anchor(const Record& anchor) {
  switch (anchor.kind) {
    case RecordKind::kStart:
      new_world();
      break;
    case RecordKind::kPass: {
      auto pass = parse_pass(anchor.json);
      if (!pass.ok()) break;
      // A recording can begin in the middle of a process, with no start record; the first pass or
      // state then creates the world.
      if (!ready_) new_world();
      MutexLock lock(state_->mutex());
      trader_->lock_is_held();
      state_->set_exchange_info(std::make_shared<const exchange::ExchangeInfo>(pass.value().info));
      (void)trader_->begin_pass(pass.value().rows);
      trader_->settle_journal();
      // Cleared only after the pass has begun, so orders sent by begin_pass() are still marked as
      // sent without state.
      without_state_ = false;
      break;
    }
    case RecordKind::kState:
      // Taken up only where the replay has no state of its own: otherwise it would
      // hide what the replay did differently.
      if (!ready_ || without_state_) {
        if (!ready_) new_world();
        MutexLock lock(state_->mutex());
        // A snapshot that does not load leaves the flag set, so the next state record is tried in
        // its place.
        if (load_trading_snapshot(anchor.json, *state_).ok()) without_state_ = false;
      }
      break;
    case RecordKind::kDepth:
      // Counted even when there is no world yet to trade the event in.
      if (in_window(anchor.time_ms)) ++events_;
      if (ready_) {
        MutexLock lock(state_->mutex());
        trader_->lock_is_held();
        trader_->on_depth_event(anchor.event);
      }
      break;
    default:
      break;
  }
}

// Builds a fresh state, journal, ledger and trader, as at a start of the daemon. The paths all lie
// in the scratch folder, which keeps the replay's files apart from the daemon's working folder and
// lasts from one world to the next.
void ParityRun::new_world() {
  // The old trader goes first, since the objects it was built on are replaced below.
  trader_.reset();
  state_ = std::make_unique<TradingState>(log_, scratch_.path() + "/exchange.cfg", "*REPLAY*");
  // As the daemon's new process does, the journal and the ledger are read again from
  // what the last one left.
  journal_ = std::make_unique<OrderJournal>(scratch_.path() + "/orders.journal");
  (void)journal_->load();
  ledger_ = std::make_unique<Ledger>(scratch_.path() + "/ledger", paper_);
  (void)ledger_->load();
  trader_ = std::make_unique<Trader>(*state_, exchange_, scratch_.path() + "/.prgrunok", *journal_, *ledger_);
  ready_ = true;
}

// Applies, in recorded order, the pending actions numbered below before_seq. With actions at 12
// and 15, catch_up(14) applies 12, and the closing call in process(), with the largest int64,
// applies 15.
void ParityRun::catch_up(int64_t before_seq) {
  // Outside a step there is no segment, and a call does nothing.
  if (!replaying_segment_) return;
  const std::vector<Record>& segment = *replaying_segment_;
  for (size_t i = 0; i < segment.size(); ++i) {
    if (applied_[i] || segment[i].seq >= before_seq || !is_action(segment[i].kind)) continue;
    applied_[i] = true;
    // Before the first world there are no rows to change; the action is already marked, so it is
    // dropped and not kept for later.
    if (!ready_) continue;
    TradingState& state = *state_;
    MutexLock lock(state.mutex());
    apply_action(state, segment[i]);
  }
}

// Rows are named by index and symbol together, because in a replay that has drifted from the
// daemon the index may hold another pair. An action that no longer fits, or does not parse, is
// dropped.
void ParityRun::apply_action(TradingState& state, const Record& r) {
  switch (r.kind) {
    case RecordKind::kEdit:
      if (auto e = parse_row_record(r.json); e.ok() && stored_at(state, e.value().pair, e.value().symbol))
        state.edit_stored_row(e.value().pair, e.value().row);
      break;
    case RecordKind::kApply:
      // An edit changes only the stored row, so stored_at() is enough for it; an apply also puts
      // the row in force and needs pair_still_at() as well.
      if (auto e = parse_row_record(r.json);
          e.ok() && state.pair_still_at(e.value().pair, e.value().symbol) &&
          stored_at(state, e.value().pair, e.value().symbol)) {
        // The new row is stored first, because put_row_in_force() is given only the index.
        state.edit_stored_row(e.value().pair, e.value().row);
        state.put_row_in_force(e.value().pair);
      }
      break;
    case RecordKind::kPairs:
      if (auto rows = parse_pairs(r.json); rows.ok()) state.replace_stored_pairs(std::move(rows).value());
      break;
    case RecordKind::kPause:
      if (auto a = parse_pair_action(r.json); a.ok() && state.pair_still_at(a.value().pair, a.value().symbol) &&
                                              stored_at(state, a.value().pair, a.value().symbol))
        state.pause_orders(a.value().pair, a.value().paused);
      break;
    case RecordKind::kManual:
      if (auto a = parse_pair_action(r.json); a.ok() && state.pair_still_at(a.value().pair, a.value().symbol)) {
        state.request_manual_order(a.value().pair, a.value().side);
        // Set only when the request was passed on, so that a dropped one does not mark a later
        // order as manual.
        replay_manual_[a.value().symbol] = true;
      }
      break;
    default:
      break;
  }
}

// Called by the exchange for an order the trader sends. The anchor being replayed supplies the
// event, time and price, which are the fields run() compares with the daemon's order.
void ParityRun::sent(const RecordedExchange::SentOrder& order) {
  Placed placed;
  const Record* anchor = replaying_;
  const bool at_depth = anchor && anchor->kind == RecordKind::kDepth;
  // An order sent in a start or pass step gets event 0, so it can match none of the daemon's and
  // is listed as a difference.
  placed.order.event = at_depth ? anchor->seq : 0;
  placed.order.time_ms = anchor ? anchor->time_ms : 0;
  placed.order.symbol = order.symbol;
  placed.order.side = order.side;
  placed.order.price = at_depth ? price_at(anchor->event, order.side) : 0.0f;
  placed.order.quantity = order.quantity;
  placed.order.manual = std::exchange(replay_manual_[order.symbol], false);
  if (order.refusal) placed.order.refused = order.refusal->text;
  placed.at_seq = anchor ? anchor->seq : 0;
  placed.process_start_seq = process_start_seq_;
  placed.without_state = without_state_;
  replayed_.push_back(std::move(placed));
}

// The daemon's fills as its ledger holds them: one the recording does not hold is a
// difference too.
void ParityRun::check_ledger() {
  Ledger ledger(inputs_.working_dir + "/" + ledger_dir_, paper_);
  (void)ledger.load();
  auto rows = ledger.rows_between(first_ms_, last_ms_ + 1, "");
  // A ledger that cannot be queried adds nothing, and the comparison goes on with the recording's
  // orders alone.
  if (!rows.ok()) return;
  for (const LedgerRow& row : rows.value()) {
    // Orders with a recorded outcome are already in live_; adding their fills would count them
    // twice.
    if (live_client_ids_.contains(row.client_order_id)) continue;
    Placed placed;
    placed.order.time_ms = row.time_ms;
    placed.order.symbol = pair_symbol(row.pair);
    placed.order.side = row.side;
    placed.order.price = parse_float32(row.price.text()).value_or(0.0f);
    placed.order.quantity = row.quantity.text();
    placed.order.manual = row.manual;
    // The entry keeps event 0, so it cannot match, and this cause takes precedence over those
    // cause_of() would work out.
    placed.fixed_cause = "a gap in the recording: the ledger holds this fill (order " + row.client_order_id +
                         "), the recording does not";
    live_.push_back(std::move(placed));
  }
}

// Gives the first cause that fits, from the most specific down. A gap or a missing state outranks
// a manual order or a refusal, because it can make the replay diverge by itself.
std::string ParityRun::cause_of(const Placed& p) const {
  if (!p.fixed_cause.empty()) return p.fixed_cause;
  if (p.event_missing)
    return "a gap in the recording: the depth event it was sent at (record " + std::to_string(p.order.event) +
           ") is missing";
  for (const Gap& gap : gaps_) {
    // Only a gap inside the order's own process and before the order counts. For a process begun
    // at record 100 and an order at 250, a gap after 180 explains it; gaps after 90 or 250 do not.
    // The earliest such gap is named.
    if (gap.after_seq < p.process_start_seq || gap.after_seq >= p.at_seq) continue;
    return "a gap in the recording: " + std::to_string(gap.missing) + (gap.missing == 1 ? " record" : " records") +
           " missing after record " + std::to_string(gap.after_seq) + " (" + timestamp_at(gap.time_ms) + ")";
  }
  if (p.without_state) return "a restart without its state: the recording holds no pair states for it";
  if (p.order.manual) return "a manual order";
  if (!p.order.refused.empty()) return "a refusal: " + p.order.refused;
  return "no cause in the recording";
}

std::string percent_text(double ratio) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", ratio * 100);
  std::string s = text;
  if (s.ends_with(".0")) s.resize(s.size() - 2);
  return s;
}

}  // namespace

Result<ParityReport> run_parity(const ParityInputs& inputs) {
  // The run keeps a reference to the inputs, which is sound because it ends within this call.
  ParityRun run(inputs);
  return run.run();
}

std::string parity_text(const ParityReport& r) {
  std::string text = "Parity " + percent_text(r.ratio()) + " %: " + std::to_string(r.matched) + " of " +
                     std::to_string(r.total()) + " orders the same, " + std::to_string(r.events) +
                     " depth events from " + timestamp_at(r.from_ms) + " to " + timestamp_at(r.to_ms) + "\n";
  for (const ParityDifference& d : r.differences) {
    const ParityOrder& o = d.order;
    // A price or record number of 0 stands for unknown and is left out, as the record number is
    // for a fill known from the ledger alone.
    text += "  " + timestamp_at(o.time_ms) + " " + o.symbol + " " + side_word(o.side) +
            (o.price > 0 ? " at " + float_text(o.price) : std::string()) +
            (o.event > 0 ? " (record " + std::to_string(o.event) + ")" : std::string()) +
            (o.manual ? " (manual)" : "") + (d.live ? ": sent by the daemon, not by the replay; "
                                                    : ": sent by the replay, not by the daemon; ") +
            d.cause + "\n";
  }
  return text;
}

std::string parity_json(const ParityReport& r) {
  json::Writer w;
  // The ratio goes in raw, as a bare number and a fraction: 0.6 here is what parity_text() prints
  // as 60 %. Unlike there, a price or record of 0 is written out, so each difference has the same
  // keys.
  w.begin_object().key("ratio").raw(plain_decimal_text(r.ratio())).key("matched").value(r.matched).key("total")
      .value(r.total()).key("events").value(r.events).key("from").value(r.from_ms).key("to").value(r.to_ms);
  w.key("differences").begin_array();
  for (const ParityDifference& d : r.differences) {
    w.begin_object()
        .key("time").value(d.order.time_ms)
        .key("record").value(d.order.event)
        .key("symbol").value(d.order.symbol)
        .key("side").value(side_word(d.order.side))
        .key("price").value(d.order.price)
        .key("manual").value(d.order.manual)
        .key("live").value(d.live)
        .key("cause").value(d.cause)
        .end_object();
  }
  w.end_array().end_object();
  return w.take();
}

}  // namespace quolva
