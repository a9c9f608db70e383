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
    if (errCountFuncErr >= 2) {
      logD("FuncErr>" + error.text, -1, 2);
    } else {
      ++errCountFuncErr;
    }
  }
  wserr->store(1);
}

void on_depth_event(const exchange::DepthEvent& event) {
  std::unique_lock lock(state_mutex);
  errCountWS = 0;
  errCountFuncErr = 0;
  mainproccess(lock, event);
}

// Builds a pass: reload, rebuild, rules, balances, profit rows, subscriptions.
exchange::Subscriptions build_pass() {
  std::unique_lock lock(state_mutex);
  ++restartcnt;
  const std::string start = "Start ... " + strUpdate;
  LOG_DIAG(start + "\n\n");
  logD(start, -1, 0);
  LOG_INFO(start);

  configex.clear();
  configex_curr.clear();
  ProfitStruct.clear();
  std::string error;
  if (!read_exchange_cfg(kExchangeCfgPath, configex, error)) {
    LOG_ERROR(error);
    LOG_DIAG(error);
    // Other threads (web requests) are still running: end without running the
    // static destructors under them. Log entries are already written.
    std::fflush(nullptr);
    std::_Exit(1);
  }
  configex_curr = configex;
  vars_ex = rebuild_pairs(configex, vars_ex);
  update_exchangeinfo();
  if (int r = getbalances(lock); r != 0) LOG_DIAGF("Getbalances error :%d\n", r);

  exchange::Subscriptions subscriptions;
  for (const auto& v : vars_ex) {
    ProfitStruct.push_back(Profit_{v.symbol(), v.Fark_yuzde, v.Order_paused});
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
      if (errCountWS >= 2) {
        logD("WS>" + err, -1, 2);
      } else {
        ++errCountWS;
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

std::vector<Vars_ex_> rebuild_pairs(const std::vector<Exchange_>& rows,
                                    const std::vector<Vars_ex_>& old) {
  std::vector<Vars_ex_> pairs;
  pairs.reserve(rows.size());
  for (const auto& row : rows) {
    const std::string cur0 = upper(row.Cur0);
    const std::string cur1 = upper(row.Cur1);
    auto kept = std::find_if(old.begin(), old.end(), [&](const Vars_ex_& v) {
      return v.CURR0 == cur0 && v.CURR1 == cur1;
    });
    Vars_ex_ v;
    if (kept != old.end()) {
      v.Maxprofit = kept->Maxprofit;
      v.Count = kept->Count;
      v.Limit_say = kept->Limit_say;
      v.Limitalt_say = kept->Limitalt_say;
      v.Limit_top = kept->Limit_top;
      v.Is_check_order_balance = kept->Is_check_order_balance;
      v.Wait_order = kept->Wait_order;
      v.Orderid = kept->Orderid;
      v.Value_sell = kept->Value_sell;
      v.Value_buy = kept->Value_buy;
      v.Fark_yuzde = kept->Fark_yuzde;
      v.Fark_yuzde_per = kept->Fark_yuzde_per;
      v.Log_info = kept->Log_info;
      v.Log_err = kept->Log_err;
      v.Err = kept->Err;
    }
    v.CURR0 = cur0;
    v.CURR1 = cur1;
    v.Alimvalue = row.Buyvalue;
    v.Satimvalue = row.Sellvalue;
    v.KAR = row.Profit;
    v.NOISE = row.Noise;
    v.Amount_sell = row.Amountsell;
    v.Amount_buy = row.Amountbuy;
    v.Order_paused = row.Disabled;
    v.Progress = row.Progress == "buy" ? 1 : row.Progress == "sell" ? 2 : 0;
    v.Version = VERSION;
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
