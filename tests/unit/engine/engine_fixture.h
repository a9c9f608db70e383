// EngineTest: a small world for the trading engine: a fake exchange, a pair list
// built the way a supervisor pass builds it, a temporary working directory for
// config/exchange.cfg, .prgrunok and the logs, and the diagnostic log captured. The
// state's members are reachable by their own names (pairs, stored_pairs, ...).
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/version.h"
#include "engine/ledger.h"
#include "engine/order_journal.h"
#include "engine/pair_list.h"
#include "engine/trader.h"
#include "engine/trading_state.h"
#include "../test_files.h"
#include "fake_client.h"
#include "trading_state_for_tests.h"

namespace quolva::testing {

// A configuration row: cur0/cur1, progress, buyvalue, sellvalue, profit, noise.
inline PairConfig row(const std::string& cur0, const std::string& cur1, const std::string& progress,
                     float buyvalue = 0, float sellvalue = 0, float profit = 1, float noise = 0.5f) {
  PairConfig r;
  r.base_asset = cur0;
  r.quote_asset = cur1;
  r.side = progress;
  r.last_buy_price = buyvalue;
  r.last_sell_price = sellvalue;
  r.min_profit_pct = profit;
  r.noise_pct = noise;
  r.buy_share_pct = 50;
  r.sell_share_pct = 100;
  return r;
}

inline exchange::AccountInfo account(std::vector<std::pair<std::string, std::string>> free) {
  exchange::AccountInfo a;
  for (auto& [asset, amount] : free) a.balances.push_back({asset, amount, "0.00000000"});
  return a;
}

inline exchange::SymbolFilter filter(const std::string& type,
                                     std::vector<std::pair<std::string, std::string>> values) {
  return exchange::SymbolFilter{type, std::move(values)};
}

inline exchange::SymbolInfo symbol_info(const std::string& symbol, std::vector<exchange::SymbolFilter> filters) {
  exchange::SymbolInfo s;
  s.symbol = symbol;
  s.status = "TRADING";
  s.filters = std::move(filters);
  return s;
}

// A symbol with the two filters the engine reads.
inline exchange::SymbolInfo symbol_info(const std::string& symbol, const std::string& min_qty,
                                        const std::string& min_notional) {
  return symbol_info(symbol, {filter("PRICE_FILTER", {{"minPrice", "0.01000000"}}),
                              filter("LOT_SIZE", {{"minQty", min_qty}, {"maxQty", "9000.00000000"},
                                                  {"stepSize", "0.00000100"}}),
                              filter("NOTIONAL", {{"minNotional", min_notional}, {"applyMinToMarket", "true"}})});
}

using test_files::read_all;

class EngineTest : public ::testing::Test {
 protected:
  EngineTest() : dir_(test_files::make_temp_dir("quolva-engine")) {}

  void SetUp() override {
    ASSERT_FALSE(dir_.empty());
    std::filesystem::create_directories(dir_ / "config");
    std::filesystem::create_directories(dir_ / "logs");
    log_.set_diagnostic_sink([this](std::string_view e) {
      std::lock_guard lock(diag_mutex_);
      diag_.emplace_back(e);
    });
    auto opened = log_.open((dir_ / "logs/status.txt").string(), (dir_ / "logs/orders.txt").string());
    ASSERT_TRUE(opened.ok()) << opened.error().text;
    // The periodic actions run at count 0; most cases start past them.
    counted_events = 1;
    set_pairs({row("btc", "usdt", "sell", 100, 0), row("eth", "usdt", "buy", 0, 100)});
  }

  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // The stored list, the list in force and the live pairs as a pass builds them from these rows.
  void set_pairs(const std::vector<PairConfig>& rows) {
    MutexLock lock(state_.mutex());
    stored_pairs = rows;
    pairs_in_force = rows;
    pairs = rebuild_pair_states(rows, {}, kVersion);
  }

  static exchange::DepthEvent depth(const std::string& symbol, const std::string& ask, const std::string& bid) {
    exchange::DepthEvent e;
    e.symbol = symbol;
    if (!ask.empty()) e.asks.push_back({ask, "1.00000000"});
    if (!bid.empty()) e.bids.push_back({bid, "1.00000000"});
    return e;
  }

  // One depth event through the trading step, as the stream handler runs it.
  void event(const exchange::DepthEvent& e) {
    MutexLock lock(state_.mutex());
    trader_.on_depth_event(e);
  }
  void event(const std::string& symbol, const std::string& ask, const std::string& bid) {
    event(depth(symbol, ask, bid));
  }

  std::vector<std::string> diag() const {
    std::lock_guard lock(diag_mutex_);
    return diag_;
  }
  void clear_diag() {
    std::lock_guard lock(diag_mutex_);
    diag_.clear();
  }
  // Number of diagnostic entries containing `text`.
  int diag_count(const std::string& text) const {
    int n = 0;
    for (const auto& e : diag()) n += e.find(text) != std::string::npos;
    return n;
  }
  bool diag_has(const std::string& text) const { return diag_count(text) > 0; }
  std::string all_diag() const {
    std::string s;
    for (const auto& e : diag()) s += e;
    return s;
  }

  // A sell of pair 0 (BTCUSDT) at `price`, as the side decision places it.
  void sell_btc(float price) {
    MutexLock lock(state_.mutex());
    trader_.place_sell(0, price, 0.01f);
  }
  // The journal's settling, as a pass runs it before it trades.
  void settle() {
    MutexLock lock(state_.mutex());
    trader_.settle_journal();
  }
  // The journal's pending records as the next process start would read them.
  std::vector<JournalRecord> journal_on_disk() const {
    OrderJournal again((dir_ / "config/orders.journal").string());
    EXPECT_TRUE(again.load().ok());
    return again.pending();
  }

  std::string status_log() const { return read_all(dir_ / "logs/status.txt"); }
  std::string order_log() const { return read_all(dir_ / "logs/orders.txt"); }

  std::filesystem::path dir_;
  FakeClient fake_;
  Log log_;
  TradingState state_{log_, (dir_ / "config/exchange.cfg").string(), ""};
  OrderJournal journal_{(dir_ / "config/orders.journal").string()};
  Ledger ledger_{(dir_ / "ledger").string(), false};
  Trader trader_{state_, fake_, (dir_ / ".prgrunok").string(), journal_, ledger_};

  // The state's members by their own names; the tests run the engine on one thread,
  // or take state_.mutex() where they do not.
  std::vector<PairConfig>& stored_pairs = inside(state_).stored_pairs;
  std::vector<PairConfig>& pairs_in_force = inside(state_).pairs_in_force;
  std::vector<PairState>& pairs = inside(state_).pairs;
  std::string& global_info_line = inside(state_).global_info_line;
  std::string& global_error_line = inside(state_).global_error_line;
  std::string& bnb_free = inside(state_).bnb_free;
  FailureRun& failed_balance_requests = inside(state_).failed_balance_requests;
  int64_t& change_count = inside(state_).change_count;
  int64_t& counted_events = inside(state_).counted_events;

 private:
  mutable std::mutex diag_mutex_;
  std::vector<std::string> diag_;
};

}  // namespace quolva::testing
