#include "app/supervisor.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "app/logs.h"
#include "app/state.h"
#include "engine/market_rules.h"
#include "engine/trader.h"

namespace quolva {

namespace {

std::chrono::milliseconds reconnect_pause{5000};
// With no pairs there is no stream to wait on; the pair list is looked at again now
// and then, so a file edited by hand is picked up without a restart.
constexpr std::chrono::seconds kIdleRecheck_s{60};

// Guarded by state_mutex: the connection a stop request closes, and a stop request
// that found no connection to close.
std::shared_ptr<exchange::DepthStream> current_stream;
bool stop_pending = false;
std::condition_variable stop_cv;

std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Waits up to `how_long` or until a stop request; true when a stop request came.
bool wait_for_stop(std::unique_lock<std::mutex>& lock, std::chrono::milliseconds how_long) {
  const bool stopped = stop_cv.wait_for(lock, how_long, [] { return stop_pending; });
  stop_pending = false;
  return stopped;
}

void on_stream_error(const exchange::Error& error, const std::shared_ptr<std::atomic<int>>& wserr) {
  LOG_DIAG("FuncErr>", error.text);
  LOG_ERROR("FuncErr>", error.text);
  {
    std::lock_guard lock(state_mutex);
    if (stream_error_reports >= 2) {
      set_dashboard_line("FuncErr>" + error.text, -1, 2);
    } else {
      ++stream_error_reports;
    }
  }
  wserr->store(1);
}

void on_depth_event(const exchange::DepthEvent& event) {
  std::unique_lock lock(state_mutex);
  failed_stream_opens = 0;
  stream_error_reports = 0;
  on_depth_event_step(lock, event);
}

// Builds a pass: reload, rebuild, rules, balances, profit rows, subscriptions.
exchange::Subscriptions build_pass() {
  std::unique_lock lock(state_mutex);
  ++change_count;
  const std::string start = "Start ... " + update_note;
  LOG_DIAG(start + "\n\n");
  set_dashboard_line(start, -1, 0);
  LOG_INFO(start);

  stored_pairs.clear();
  pairs_in_force.clear();
  profit_rows.clear();
  std::string error;
  if (!read_pair_list(kPairListPath, stored_pairs, error)) {
    LOG_ERROR(error);
    LOG_DIAG(error);
    // Other threads (web requests) are still running: end without running the
    // static destructors under them. Log entries are already written.
    std::fflush(nullptr);
    std::_Exit(1);
  }
  pairs_in_force = stored_pairs;
  pairs = rebuild_pair_states(stored_pairs, pairs);
  apply_market_rules();
  if (int r = refresh_balances(lock); r != 0) LOG_DIAGF("Getbalances error :%d\n", r);

  exchange::Subscriptions subscriptions;
  for (const auto& v : pairs) {
    profit_rows.push_back(ProfitRow{v.symbol(), v.profit, v.orders_paused});
    subscriptions[v.symbol()] = "5";
  }
  return subscriptions;
}

// Keeps the stream connected until a stop request ends the pass.
void run_connection(const exchange::Subscriptions& subscriptions) {
  for (;;) {
    std::unique_lock lock(state_mutex);
    if (subscriptions.empty()) {
      wait_for_stop(lock, kIdleRecheck_s);
      return;
    }
    lock.unlock();

    auto wserr = std::make_shared<std::atomic<int>>(0);
    LOG_DIAG("Connecting ...");
    auto opened = client->open_depth_stream(
        subscriptions, on_depth_event,
        [wserr](const exchange::Error& error) { on_stream_error(error, wserr); });

    lock.lock();
    if (!opened.ok()) {
      const std::string& err = opened.error().text;
      LOG_DIAG("WS>", err);
      LOG_ERROR("WS>", err);
      if (failed_stream_opens >= 2) {
        set_dashboard_line("WS>" + err, -1, 2);
      } else {
        ++failed_stream_opens;
      }
      if (wait_for_stop(lock, reconnect_pause)) return;
      continue;
    }

    std::shared_ptr<exchange::DepthStream> stream = opened.value();
    current_stream = stream;
    // A stop request that came while no connection was open is served now.
    bool stop_requested = std::exchange(stop_pending, false);
    lock.unlock();
    if (stop_requested) stream->stop();
    stream->wait_done();
    lock.lock();
    current_stream.reset();
    stop_requested = std::exchange(stop_pending, false) || stop_requested;
    // A stop request always ends the pass, even on a connection that had reported an
    // error before: the operator who saved a new pair list expects it in force.
    if (stop_requested || wserr->load() == 0) return;
    if (wait_for_stop(lock, reconnect_pause)) return;
  }
}

}  // namespace

std::vector<PairState> rebuild_pair_states(const std::vector<PairConfig>& rows,
                                    const std::vector<PairState>& old) {
  std::vector<PairState> pairs;
  pairs.reserve(rows.size());
  for (const auto& row : rows) {
    const std::string cur0 = upper(row.base_asset);
    const std::string cur1 = upper(row.quote_asset);
    auto kept = std::find_if(old.begin(), old.end(), [&](const PairState& v) {
      return v.base_asset == cur0 && v.quote_asset == cur1;
    });
    PairState v;
    if (kept != old.end()) {
      v.secured_profit_pct = kept->secured_profit_pct;
      v.activity_count = kept->activity_count;
      v.beyond_extreme_run = kept->beyond_extreme_run;
      v.past_band_count = kept->past_band_count;
      v.extreme_price = kept->extreme_price;
      v.order_size_ok = kept->order_size_ok;
      v.awaiting_fill = kept->awaiting_fill;
      v.awaited_order_id = kept->awaited_order_id;
      v.best_bid = kept->best_bid;
      v.best_ask = kept->best_ask;
      v.profit = kept->profit;
      v.best_profit = kept->best_profit;
      v.info_line = kept->info_line;
      v.error_line = kept->error_line;
      v.excluded = kept->excluded;
    }
    v.base_asset = cur0;
    v.quote_asset = cur1;
    v.last_buy_price = row.last_buy_price;
    v.last_sell_price = row.last_sell_price;
    v.min_profit_pct = row.min_profit_pct;
    v.noise_pct = row.noise_pct;
    v.sell_share_pct = row.sell_share_pct;
    v.buy_share_pct = row.buy_share_pct;
    v.orders_paused = row.paused;
    v.side = row.side == "buy" ? 1 : row.side == "sell" ? 2 : 0;
    v.version = kVersion;
    pairs.push_back(std::move(v));
  }
  return pairs;
}

void request_stop() {
  std::shared_ptr<exchange::DepthStream> stream;
  {
    std::lock_guard lock(state_mutex);
    // Marked first, so the pass ends even when the connection ends on its own before
    // its watcher takes the request, or when there is no connection at all.
    stop_pending = true;
    stop_cv.notify_all();
    stream = current_stream;
  }
  if (stream) stream->stop();
}

void set_reconnect_pause(std::chrono::milliseconds pause) { reconnect_pause = pause; }

void run_pass() { run_connection(build_pass()); }

void supervisor_loop() {
  for (;;) run_pass();
}

}  // namespace quolva
