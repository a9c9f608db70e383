// Recorder: writes a recording (record_lines.h) into a folder, off the thread that
// makes the records. Each record is queued as it happens and a writer thread of the
// recorder's own compresses it into the current file; nothing is synced per record:
// the file is flushed to the system every second, so a crash of the process loses
// nothing and a power cut at most the last seconds (a reader takes the records
// before the cut). A new file starts at each UTC hour and at each start of the
// process; files older than the hours kept, and the oldest beyond the bytes kept, are
// deleted (never the one being written).
//
// A write that fails stops the recording once, with a text that says why; the
// caller's work goes on. When the disk falls behind, records beyond the queue's
// bound are dropped and said once per run of drops; their sequence numbers are left
// out, so a replay sees the gap.
//
// Thread-safe: every member may be called from any thread; none waits on the disk
// except flush() and save_exchange_info().
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "base/result.h"
#include "engine/record_lines.h"
#include "exchange/client.h"

namespace quolva {

// The name of the exchange information file kept beside the recordings.
inline constexpr const char* kRecordedExchangeInfo = "exchangeinfo.json";

struct RecorderSettings {
  std::string dir;  // must exist
  int64_t keep_bytes = int64_t{256} << 20;
  int64_t keep_ms = int64_t{48} * 3600 * 1000;  // 0: no bound by age
  // Called once, on the writer thread, when a write fails and recording stops.
  std::function<void(const std::string&)> on_stop;
  // Called on the writer thread when records had to be dropped (once per run of drops).
  std::function<void(const std::string&)> on_drop;
};

class Recorder {
 public:
  static constexpr size_t kQueueLimit_records = 200000;

  explicit Recorder(RecorderSettings settings);
  // Writes what is queued, closes the file and joins the writer thread.
  ~Recorder();
  Recorder(const Recorder&) = delete;
  Recorder(Recorder&&) = delete;
  Recorder& operator=(const Recorder&) = delete;

  // Queues a depth event received at `time_ms` (its symbol and first prices).
  void depth(const exchange::DepthEvent& event, int64_t time_ms) EXCLUDES(mutex_);
  // Queues a record of another kind with its JSON payload.
  void other(RecordKind kind, std::string json, int64_t time_ms) EXCLUDES(mutex_);

  // The sequence number of the last depth event queued: the event the trading step
  // is on. 0 before the first.
  int64_t current_event() const EXCLUDES(mutex_);

  // True at the first call of each UTC hour (and at the very first): then a snapshot
  // of the trading state should be recorded, so that a replay can start in the new
  // hour's file.
  bool snapshot_due(int64_t time_ms) EXCLUDES(mutex_);

  // The assets and symbols whose balances and exchange information the recording
  // keeps (those of the pairs listed: an account lists hundreds of assets).
  void set_interest(std::set<std::string> assets, std::set<std::string> symbols) EXCLUDES(mutex_);
  bool interesting_asset(const std::string& asset) const EXCLUDES(mutex_);
  bool interesting_symbol(const std::string& symbol) const EXCLUDES(mutex_);

  // Waits until everything queued before the call is in the file (flushed to the
  // system, not synced), at most `timeout`. False at the timeout or once stopped.
  bool flush(std::chrono::milliseconds timeout) EXCLUDES(mutex_);

  // Writes the exchange information beside the recordings (replaced atomically)
  // when it differs from what was written last; on the calling thread. A failure
  // is returned and recording goes on.
  Status save_exchange_info(const exchange::ExchangeInfo& info) EXCLUDES(mutex_);

  bool stopped() const EXCLUDES(mutex_);
  const std::string& dir() const { return settings_.dir; }

 private:
  struct Entry {
    int64_t seq = 0;
    int64_t time_ms = 0;
    RecordKind kind = RecordKind::kDepth;
    std::string symbol;  // kDepth
    std::string bid;     // kDepth: as the line holds it
    std::string ask;
    std::string json;    // other kinds
  };

  void push(Entry entry) REQUIRES(mutex_);
  void run();  // the writer thread
  class GzipMember;  // the file being written (recorder.cpp)

  // Writer thread only: what it does with the disk.
  bool write(const std::vector<Entry>& batch);
  bool open_file(int64_t time_ms);
  void close_file();
  void keep_within_bounds(int64_t now_ms);
  void stop(const std::string& why);

  const RecorderSettings settings_;

  mutable Mutex mutex_;
  std::condition_variable_any changed_;
  std::vector<Entry> queue_ GUARDED_BY(mutex_);
  int64_t next_seq_ GUARDED_BY(mutex_) = 1;
  int64_t current_event_ GUARDED_BY(mutex_) = 0;
  int64_t snapshot_hour_ GUARDED_BY(mutex_) = -1;
  int64_t dropped_ GUARDED_BY(mutex_) = 0;          // in the current run of drops
  int64_t flushed_seq_ GUARDED_BY(mutex_) = 0;      // every record up to this one is in the file, flushed
  int64_t flush_asked_ GUARDED_BY(mutex_) = 0;      // a flush waits for this seq
  bool stopped_ GUARDED_BY(mutex_) = false;
  bool ending_ GUARDED_BY(mutex_) = false;
  std::set<std::string> assets_ GUARDED_BY(mutex_);
  std::set<std::string> symbols_ GUARDED_BY(mutex_);
  std::string info_written_ GUARDED_BY(mutex_);     // the exchange information text last saved

  // The writer thread's own.
  std::unique_ptr<GzipMember> file_;  // none between files
  std::string file_name_;
  int64_t file_hour_ = -1;
  int64_t last_flush_ms_ = 0;
  int64_t last_bounds_check_ms_ = 0;
  RecordLineWriter lines_;
  std::vector<Entry> batch_;  // the records taken from the queue, kept for their room
  std::string text_;          // a batch's lines, likewise

  std::thread writer_;  // last: started once everything it uses is built
};

}  // namespace quolva
