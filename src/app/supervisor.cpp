#include "app/supervisor.h"

#include <algorithm>
#include <utility>

#include "engine/pair_list.h"
#include "engine/trading_recording.h"

namespace quolva {

namespace {

// With no pairs there is no stream to wait on; the pair list is looked at again now
// and then, so a file edited by hand is picked up without a restart.
constexpr std::chrono::seconds kIdleRecheck_s{60};
// How often a wait looks at the time: heartbeats and stream ends are seen this soon.
constexpr std::chrono::milliseconds kWaitSlice{100};

}  // namespace

Supervisor::Supervisor(TradingState& state, Trader& trader, exchange::Client& client, std::string update_note,
                       std::chrono::milliseconds reconnect_pause)
    : state_(state),
      trader_(trader),
      client_(client),
      log_(state.log()),
      update_note_(std::move(update_note)),
      reconnect_pause_(reconnect_pause) {}

int Supervisor::run() {
  for (;;) {
    if (auto status = run_pass()) return *status;
  }
}

bool Supervisor::wait_for_request(std::chrono::milliseconds how_long) {
  const auto deadline = std::chrono::steady_clock::now() + how_long;
  for (;;) {
    beat_if_due();
    const auto now = std::chrono::steady_clock::now();
    MutexLock lock(requests_mutex_);
    const bool came = requests_changed_.wait_for(lock, std::min<std::chrono::steady_clock::duration>(kWaitSlice, deadline - now),
                                                 [this]() REQUIRES(requests_mutex_) {
                                                   return stop_pending_ || end_status_.has_value();
                                                 });
    if (came || std::chrono::steady_clock::now() >= deadline) {
      stop_pending_ = false;
      return came;
    }
  }
}

void Supervisor::wait_for_stream_end(exchange::DepthStream& stream) {
  while (!stream.done()) {
    beat_if_due();
    MutexLock lock(requests_mutex_);
    requests_changed_.wait_for(lock, kWaitSlice);
  }
  stream.wait_done();
}

void Supervisor::beat_if_due() {
  const auto now = std::chrono::steady_clock::now();
  if (now - last_beat_ < heartbeat_interval_) return;
  last_beat_ = now;
  {
    MutexLock lock(state_.mutex());
    state_.vitals().loop_ran(steady_clock_ms());
  }
  if (heartbeat_) heartbeat_();
}

void Supervisor::on_stream_error(const Error& error, std::atomic<bool>& connection_failed) {
  log_.diag("FuncErr>", error.text);
  log_.error(join("FuncErr>", error.text));
  {
    MutexLock lock(state_.mutex());
    state_.stream_broke(error.text);
  }
  connection_failed.store(true);
}

void Supervisor::on_depth_event(const exchange::DepthEvent& event) {
  MutexLock lock(state_.mutex());
  // Recorded under the lock, so the operator's actions fall before or after the step
  // in the recording as they did in the trading.
  record_depth_event(state_, event);
  state_.vitals().depth_event(event.symbol, steady_clock_ms());
  state_.stream_event_came();
  trader_.lock_is_held();
  trader_.on_depth_event(event);
}

exchange::Subscriptions Supervisor::build_pass(std::vector<PairConfig> rows) {
  MutexLock lock(state_.mutex());
  trader_.lock_is_held();
  record_pass(state_, rows);
  exchange::Subscriptions subscriptions = trader_.begin_pass(std::move(rows));
  trader_.settle_journal();
  record_state(state_);
  return subscriptions;
}

std::optional<int> Supervisor::run_pass() {
  const std::string start = "Start ... " + update_note_;
  {
    MutexLock lock(state_.mutex());
    state_.count_change();
    log_.diag(start + "\n\n");
    state_.set_global_line(LineLevel::kInfo, start);
    log_.info(start);
  }
  return keep_connected(build_pass(read_pairs()));
}

// The pair list from the file. A file the operator broke by hand does not stop
// trading: the pass goes on with the last good list, which is written back (the
// broken file kept aside beside it, PairListFile says where and why).
std::vector<PairConfig> Supervisor::read_pairs() {
  std::vector<std::string> warnings;
  auto rows = state_.pair_list_file().read(&warnings);
  for (const std::string& warning : warnings) log_.error(warning);
  if (rows.ok()) return std::move(rows).value();
  log_.diag(rows.error().text);
  MutexLock lock(state_.mutex());
  std::vector<PairConfig> last_good = state_.stored_pairs();
  state_.save_pair_list();
  return last_good;
}

std::optional<int> Supervisor::keep_connected(const exchange::Subscriptions& subscriptions) {
  for (;;) {
    if (auto status = end_asked()) return status;
    if (subscriptions.empty()) {
      wait_for_request(kIdleRecheck_s);
      return end_asked();
    }
    auto connection_failed = std::make_shared<std::atomic<bool>>(false);
    log_.diag("Connecting ...");
    auto opened = client_.open_depth_stream(
        subscriptions, [this](const exchange::DepthEvent& event) { on_depth_event(event); },
        [this, connection_failed](const Error& error) { on_stream_error(error, *connection_failed); });
    if (opened.ok()) {
      if (follow_stream(opened.value(), *connection_failed)) return end_asked();
    } else {
      const std::string& err = opened.error().text;
      log_.diag("WS>", err);
      log_.error(join("WS>", err));
      MutexLock lock(state_.mutex());
      state_.stream_did_not_open(err);
    }
    if (wait_for_request(reconnect_pause_)) return end_asked();
  }
}

std::optional<int> Supervisor::end_asked() {
  MutexLock lock(requests_mutex_);
  return end_status_;
}

bool Supervisor::follow_stream(const std::shared_ptr<exchange::DepthStream>& stream,
                               const std::atomic<bool>& connection_failed) {
  state_.vitals().stream_opened();
  bool stop_requested;
  {
    MutexLock lock(requests_mutex_);
    current_stream_ = stream;
    // A request that came while no connection was open is served now.
    stop_requested = std::exchange(stop_pending_, false) || end_status_.has_value();
  }
  if (stop_requested) stream->stop();
  wait_for_stream_end(*stream);
  state_.vitals().stream_closed();
  {
    MutexLock lock(requests_mutex_);
    current_stream_.reset();
    if (end_status_) return true;
    stop_requested = std::exchange(stop_pending_, false) || stop_requested;
  }
  // A stop request always ends the pass, even on a connection that had reported an
  // error before: the operator who saved a new pair list expects it in force.
  return stop_requested || !connection_failed.load();
}

void Supervisor::request_stop() {
  std::shared_ptr<exchange::DepthStream> stream;
  {
    MutexLock lock(requests_mutex_);
    // Marked first, so the pass ends even when the connection ends on its own before
    // its watcher takes the request, or when there is no connection at all.
    stop_pending_ = true;
    requests_changed_.notify_all();
    stream = current_stream_;
  }
  if (stream) stream->stop();
}

void Supervisor::request_end(int status) {
  trader_.refuse_new_orders();
  std::shared_ptr<exchange::DepthStream> stream;
  {
    MutexLock lock(requests_mutex_);
    if (!end_status_) end_status_ = status;
    requests_changed_.notify_all();
    stream = current_stream_;
  }
  if (stream) stream->stop();
}

}  // namespace quolva
