// The supervisor: passes over the pair list, each keeping one combined depth stream
// open for all pairs, until the process is asked to end.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/log.h"
#include "base/mutex.h"
#include "engine/trader.h"
#include "engine/trading_state.h"
#include "exchange/client.h"

namespace quolva {

class Supervisor {
 public:
  // The pair list is the trading state's file; `update_note` goes into every pass's
  // start line. A stream that fails is opened again after `reconnect_pause`.
  Supervisor(TradingState& state, Trader& trader, exchange::Client& client, std::string update_note,
             std::chrono::milliseconds reconnect_pause = std::chrono::seconds(5));
  Supervisor(const Supervisor&) = delete;
  Supervisor& operator=(const Supervisor&) = delete;

  // Runs passes on the calling (main) thread until an end is requested; returns the
  // process's exit status.
  int run();

  // One pass: reload the pair list (a file that does not read is set aside and the
  // last good list written back and used), rebuild the pairs and settle the order
  // journal's pending orders, then keep the stream connected (reopening it after a
  // failure) until a stop request ends the pass. Returns an exit status when the
  // process must end instead. With a recorder (TradingState::recorder) the pass's
  // rows and its state once settled are recorded, and each depth event as its step
  // begins, after a snapshot of the state at the first event of each hour.
  std::optional<int> run_pass();

  // A stop request: closes the current stream so that the next pass starts. Waits
  // only for the connection's watcher to take the request; with no connection open it
  // returns at once and the pause or wait ends in a new pass. Any thread but the
  // stream's own; the caller must not hold the trading state's lock.
  void request_stop();

  // Ends run() with `status` once the current depth event is handled: no new order
  // is sent from now on, and the stream is stopped like a stop request. Any thread,
  // as request_stop.
  void request_end(int status);

  // The loop's heartbeat: about every `interval` while run() goes on, whatever the
  // stream does, the main thread takes the trading state's lock, marks the loop as
  // run (TradingVitals::loop_ran) and lets it go, then calls `beat` without it. A
  // trading step that never ends, or a lock never let go, stops the beats. Set before
  // run(); constant after.
  void set_heartbeat(std::function<void()> beat, std::chrono::milliseconds interval) {
    heartbeat_ = std::move(beat);
    heartbeat_interval_ = interval;
  }

 private:
  std::vector<PairConfig> read_pairs();
  exchange::Subscriptions build_pass(std::vector<PairConfig> rows);
  std::optional<int> keep_connected(const exchange::Subscriptions& subscriptions);
  // The end status asked for, if any.
  std::optional<int> end_asked() EXCLUDES(requests_mutex_);
  // One open connection until it ends (a stop request ends it): true when the pass
  // ends with it, false when the stream is to be opened again after the pause.
  bool follow_stream(const std::shared_ptr<exchange::DepthStream>& stream, const std::atomic<bool>& connection_failed)
      EXCLUDES(requests_mutex_);
  // Waits up to `how_long` for a stop or end request; true when one came (a stop
  // request is taken by this).
  bool wait_for_request(std::chrono::milliseconds how_long);
  // Waits until `stream` has ended, beating meanwhile.
  void wait_for_stream_end(exchange::DepthStream& stream);
  // A heartbeat when one is due.
  void beat_if_due();
  void on_depth_event(const exchange::DepthEvent& event);
  void on_stream_error(const Error& error, std::atomic<bool>& connection_failed);

  TradingState& state_;
  Trader& trader_;
  exchange::Client& client_;
  Log& log_;
  const std::string update_note_;
  const std::chrono::milliseconds reconnect_pause_;
  std::function<void()> heartbeat_;
  std::chrono::milliseconds heartbeat_interval_{1000};
  std::chrono::steady_clock::time_point last_beat_{};  // main thread only

  Mutex requests_mutex_;
  std::condition_variable_any requests_changed_;
  std::shared_ptr<exchange::DepthStream> current_stream_ GUARDED_BY(requests_mutex_);  // what a stop request closes
  bool stop_pending_ GUARDED_BY(requests_mutex_) = false;  // a stop request no connection took yet
  std::optional<int> end_status_ GUARDED_BY(requests_mutex_);
};

}  // namespace quolva
