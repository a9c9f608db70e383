// What the trading state leaves in a recording: a pass's rows with only their own
// exchange information, snapshots that load back into a state that trades on alike,
// each depth event after an hourly snapshot, the operator's actions as they change
// the state, and the trader's calls with the exchange's answers.
#include "engine/trading_recording.h"

#include <filesystem>
#include <map>

#include "engine/record_payloads.h"
#include "engine/recorder.h"
#include "engine/recording_client.h"
#include "engine_fixture.h"
#include "exchange/replies.h"

namespace quolva::testing {
namespace {

// A symbol as the exchange information keeps it: its lot and notional filters.
exchange::SymbolInfo listed(const std::string& symbol, const std::string& min_qty) {
  return symbol_info(symbol, {filter("LOT_SIZE", {{"minQty", min_qty}, {"maxQty", "9000.00000000"},
                                                  {"stepSize", "0.00000100"}}),
                              filter("NOTIONAL", {{"minNotional", "5.00000000"}})});
}

// Runs the trading state with a real recorder that writes files under the test's directory, so a
// test acts on the state and then checks what can be read back from disk.
class TradingRecording : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    std::filesystem::create_directories(dir_ / "recordings");
    RecorderSettings settings;
    settings.dir = (dir_ / "recordings").string();
    // A recorder that stops early would otherwise show only as missing records, so the stop itself
    // fails the test and gives its reason.
    settings.on_stop = [](const std::string& why) { ADD_FAILURE() << why; };
    recorder_ = std::make_unique<Recorder>(settings);
    state_.set_recorder(recorder_.get());
    MutexLock lock(state_.mutex());
    // Three symbols are listed against two stored rows. XRPUSDT is the odd one out, there to show
    // that a recording leaves out what no row names.
    inside(state_).exchange_info = std::make_shared<const exchange::ExchangeInfo>(exchange::ExchangeInfo{
        {listed("BTCUSDT", "0.00001000"), listed("ETHUSDT", "0.00010000"), listed("XRPUSDT", "1.00000000")}});
  }

  // Flushes first, waiting up to five seconds, because records still held in memory would be
  // missing from the files. The files are joined in the order record_files_in gives them, and one
  // that cannot be read fails the test while the others are still read.
  std::vector<Record> records() {
    EXPECT_TRUE(recorder_->flush(std::chrono::seconds(5)));
    std::vector<Record> all;
    for (const std::string& path : record_files_in((dir_ / "recordings").string())) {
      auto file = read_record_file(path);
      EXPECT_TRUE(file.ok());
      if (file.ok()) all.insert(all.end(), file.value().records.begin(), file.value().records.end());
    }
    return all;
  }
  // Each call flushes and reads the files afresh, so moving records out of that temporary list
  // takes nothing from a later call.
  std::vector<Record> records_of(RecordKind kind) {
    std::vector<Record> of;
    for (Record& r : records())
      if (r.kind == kind) of.push_back(std::move(r));
    return of;
  }

  // Owned here, while the state gets only the raw pointer; it has to stay alive for as long as the
  // state may record.
  std::unique_ptr<Recorder> recorder_;
};

TEST_F(TradingRecording, APassKeepsItsRowsWithTheirOwnExchangeInformationOnly) {
  {
    MutexLock lock(state_.mutex());
    record_pass(state_, stored_pairs);
  }
  const auto passes = records_of(RecordKind::kPass);
  ASSERT_EQ(passes.size(), 1u);
  auto pass = parse_pass(passes[0].json);
  ASSERT_TRUE(pass.ok());
  EXPECT_EQ(pass.value().rows, stored_pairs);
  ASSERT_EQ(pass.value().info.symbols.size(), 2u) << "not XRPUSDT, which no row lists";
  // Recording a pass also sets what the recorder counts as interesting. BTC and USDT come from a
  // stored row, while XRP is listed by the exchange but belongs to no row.
  EXPECT_TRUE(recorder_->interesting_asset("BTC"));
  EXPECT_TRUE(recorder_->interesting_asset("USDT"));
  EXPECT_FALSE(recorder_->interesting_asset("XRP"));
  EXPECT_TRUE(recorder_->interesting_symbol("ETHUSDT"));
}

// The round trip is checked twice: by comparing whole snapshot texts, then by reading single
// fields from the loaded state.
TEST_F(TradingRecording, ASnapshotLoadsBackIntoAStateThatWritesTheSameSnapshot) {
  std::string snapshot;
  {
    MutexLock lock(state_.mutex());
    PairState& p = pairs[0];
    p.extreme_price = 101.25f;
    p.best_profit = 0.0125f;
    p.past_band_count = 2;
    p.beyond_extreme_run = 1;
    // The order id is above 4,294,967,295, the most 32 bits can hold, so an id narrowed on its way
    // through the JSON would come back changed.
    p.order.take(OrderLifecycle::Step::kPlaced, "qv-7", 5000000001);
    // No sell quantity is set in this test. Loading has to work it out from the free balance, and
    // 0.5 BTC free gives the 0.5 expected below.
    p.base_free = "0.5";
    p.quote_free = "1000";
    p.sell_now = true;
    p.order_size_ok = false;
    p.places = {6, 7, 2, 5, 4};
    counted_events = 61;
    change_count = 4;
    bnb_free = "1.25";
    snapshot = trading_snapshot_json(state_);
  }
  // A second state with its own mutex and configuration path, so the values found in it come from
  // the snapshot and not from the fixture's setup.
  TradingState other(log_, (dir_ / "other.cfg").string(), "");
  MutexLock lock(other.mutex());
  ASSERT_TRUE(load_trading_snapshot(snapshot, other).ok());
  // A field the snapshot left out would be absent from both texts and pass unnoticed, which is why
  // the checks below read some values directly.
  EXPECT_EQ(trading_snapshot_json(other), snapshot);
  const PairState& p = other.pairs()[0];
  EXPECT_EQ(p.extreme_price, 101.25f);
  EXPECT_EQ(p.order.order_id(), 5000000001);
  EXPECT_EQ(p.order.client_id(), "qv-7");
  EXPECT_DOUBLE_EQ(p.sell_quantity, 0.5) << "the order sizes follow the balances again";
  EXPECT_EQ(inside(other).counted_events, 61);
  EXPECT_EQ(other.pairs().size(), 2u);
  ASSERT_TRUE(other.exchange_info());
  EXPECT_EQ(other.exchange_info()->symbols.size(), 2u);
  // A text that is no snapshot changes nothing.
  for (const char* bad : {"", "{}",
                          R"({"stored":[],"in_force":[],"pairs":[{}],"counted":1,"changes":1,"bnb":"",)"
                          R"("info":{"symbols":[]}})"})
    EXPECT_FALSE(load_trading_snapshot(bad, other).ok()) << bad;
  // The last refused text has a pairs entry but no stored rows to go with it. The same snapshot as
  // before shows that a refusal leaves no part of the text loaded.
  EXPECT_EQ(trading_snapshot_json(other), snapshot);
  // The rows can also be read from the text alone, without a state to load it into.
  auto rows = snapshot_rows(snapshot);
  ASSERT_TRUE(rows.ok());
  EXPECT_EQ(rows.value(), stored_pairs);
}

TEST_F(TradingRecording, EachDepthEventIsRecordedAfterASnapshotWhenTheHourIsNew) {
  {
    MutexLock lock(state_.mutex());
    // Nothing has been recorded yet, so this first event brings a snapshot ahead of it. The second
    // event follows with none, which makes three records and not four.
    record_depth_event(state_, depth("BTCUSDT", "101.50000000", "101.40000000"));
    record_depth_event(state_, depth("ETHUSDT", "2000", "1999"));
  }
  const auto all = records();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].kind, RecordKind::kState);
  EXPECT_EQ(all[1].kind, RecordKind::kDepth);
  // The price went in as 101.50000000, so the recording keeps it without its trailing zeros.
  EXPECT_EQ(all[1].event.asks[0].price, "101.5");
  EXPECT_EQ(all[2].kind, RecordKind::kDepth);
  // The current event is the sequence number of the latest depth record, the number that ties the
  // trader's calls to the event they answer.
  EXPECT_EQ(recorder_->current_event(), all[2].seq);
}

// The operator's actions change the state as the console's commands always did, and
// each is in the recording before what follows it.
TEST_F(TradingRecording, TheOperatorsActionsChangeTheStateAndRecordThemselves) {
  MutexLock lock(state_.mutex());
  state_.request_manual_order(1, Side::kBuy);
  EXPECT_TRUE(pairs[1].buy_now);
  state_.request_manual_order(0, Side::kSell);
  EXPECT_TRUE(pairs[0].sell_now);
  // A pause takes effect in three places at once: the pair in force, the stored row and the saved
  // file. An edit, below, touches only the stored row.
  state_.pause_orders(0, true);
  EXPECT_TRUE(pairs[0].orders_paused);
  EXPECT_TRUE(stored_pairs[0].paused);
  EXPECT_NE(read_all(dir_ / "config/exchange.cfg").find("\"disabled\":true"), std::string::npos);
  PairConfig edited = stored_pairs[1];
  edited.min_profit_pct = 2.5f;
  state_.edit_stored_row(1, edited);
  EXPECT_EQ(stored_pairs[1].min_profit_pct, 2.5f);
  EXPECT_EQ(pairs[1].min_profit_pct, 1.0f) << "not in force yet";
  const int64_t changes = change_count;
  // Copies the edited row into the pair that trades, so its least profit goes from 1.0 to 2.5, and
  // the change count rises by exactly one.
  state_.put_row_in_force(1);
  EXPECT_EQ(pairs[1].min_profit_pct, 2.5f);
  EXPECT_EQ(change_count, changes + 1);
  state_.replace_stored_pairs({stored_pairs[0]});
  EXPECT_EQ(stored_pairs.size(), 1u);
  state_.say_restarting();
  lock.unlock();

  // One record per call, in the order of the calls. The two manual orders come first and the
  // restart last.
  std::vector<RecordKind> kinds;
  for (const Record& r : records()) kinds.push_back(r.kind);
  EXPECT_EQ(kinds, (std::vector<RecordKind>{RecordKind::kManual, RecordKind::kManual, RecordKind::kPause,
                                            RecordKind::kEdit, RecordKind::kApply, RecordKind::kPairs,
                                            RecordKind::kRestart}));
  // The action was asked for by position 1, but the record names the symbol, so it can be
  // understood without knowing the order of the list.
  const auto manual = parse_pair_action(records_of(RecordKind::kManual)[0].json);
  ASSERT_TRUE(manual.ok());
  EXPECT_EQ(manual.value().symbol, "ETHUSDT");
  EXPECT_EQ(manual.value().side, Side::kBuy);
  const auto apply = parse_row_record(records_of(RecordKind::kApply)[0].json);
  ASSERT_TRUE(apply.ok());
  EXPECT_EQ(apply.value().row.min_profit_pct, 2.5f);
}

TEST_F(TradingRecording, TheTradersCallsAreRecordedWithTheirAnswersAndTheEventTheyBelongTo) {
  // No pass is recorded in this test, so the interest that a pass would set is given by hand.
  recorder_->set_interest({"BTC", "USDT"}, {"BTCUSDT"});
  RecordingClient client(fake_, *recorder_);
  // XRP and XRPUSDT are in the scripted answers only to be trimmed from the recorded ones. BNB is
  // outside the interest set too, yet is kept.
  fake_.push_account(account({{"BTC", "0.5"}, {"USDT", "1000"}, {"XRP", "7"}, {"BNB", "1"}}));
  fake_.push_exchange_info(exchange::ExchangeInfo{{symbol_info("BTCUSDT", "0.00001000", "5"),
                                                    symbol_info("XRPUSDT", "1.00000000", "5")}});
  fake_.push_order(api_error(-2010, "Account has insufficient balance for requested action."));
  // Recorded before the calls, so that there is an event for their outcomes to belong to.
  recorder_->depth(depth("BTCUSDT", "101", "100"), 1734220800000);
  ASSERT_TRUE(client.account().ok());
  ASSERT_TRUE(client.exchange_info().ok());
  EXPECT_FALSE(client.new_market_order("BTCUSDT", Side::kBuy, "0.5", "qv-9").ok());
  ASSERT_TRUE(client.query_order("BTCUSDT", "qv-9").ok());
  ASSERT_TRUE(client.open_orders("BTCUSDT").ok());
  ASSERT_TRUE(client.my_trades("BTCUSDT", 42).ok());
  ASSERT_TRUE(client.sync_server_time().ok());  // not recorded: it changes no decision

  // Keyed by the kind of call, so a repeated kind would overwrite its entry. The six recorded
  // calls are of six kinds, and a recorded time sync would show up as a seventh.
  std::map<CallKind, Outcome> seen;
  int64_t depth_seq = 0;
  for (const Record& r : records()) {
    // Records are read in order, so the last depth record passed is the event that the following
    // outcomes must name.
    if (r.kind == RecordKind::kDepth) depth_seq = r.seq;
    if (r.kind != RecordKind::kOutcome) continue;
    auto o = parse_outcome(r.json);
    ASSERT_TRUE(o.ok()) << r.json;
    EXPECT_EQ(o.value().event, depth_seq);
    seen[o.value().call] = o.value();
  }
  ASSERT_EQ(seen.size(), 6u);
  // A recorded reply is read with the same parser as an exchange answer, so the trimmed text must
  // still be a valid reply.
  auto balances = exchange::parse_account(seen[CallKind::kAccount].reply);
  ASSERT_TRUE(balances.ok());
  std::vector<std::string> assets;
  for (const auto& b : balances.value().balances) assets.push_back(b.asset);
  EXPECT_EQ(assets, (std::vector<std::string>{"BTC", "USDT", "BNB"})) << "the listed pairs' assets and BNB";
  auto info = exchange::parse_exchange_info(seen[CallKind::kExchangeInfo].reply);
  ASSERT_TRUE(info.ok());
  ASSERT_EQ(info.value().symbols.size(), 1u);
  const Outcome& order = seen[CallKind::kOrder];
  EXPECT_EQ(order.client_order_id, "qv-9");
  EXPECT_EQ(order.quantity, "0.5");
  // A refused order is recorded like an answered one, with the error's code next to the request's
  // own id and quantity.
  ASSERT_TRUE(order.error);
  EXPECT_EQ(order.error->code, -2010);
  EXPECT_EQ(seen[CallKind::kQuery].client_order_id, "qv-9");
  EXPECT_EQ(seen[CallKind::kTrades].order_id, 42);
}

}  // namespace
}  // namespace quolva::testing
