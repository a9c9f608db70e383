// Recordings of the depth stream: every event with the time it was received, kept
// in DIR as one gzip file per UTC day ("depth-20241215.gz"), so that a day of order
// books can be replayed through the trading step later. Each file holds one line
// per event:
//
//   <receive ms> <SYMBOL> <lastUpdateId> <bids> <asks>
//
// where a side is "price:qty,price:qty,..." best first, or "-" when empty. A file
// may hold several gzip members (one per time it was opened), which a reader reads
// as one. The exchange information is kept beside the files as exchangeinfo.json.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "base/result.h"
#include "exchange/client.h"

namespace quolva {

// One recorded event.
struct RecordedEvent {
  int64_t time_ms = 0;  // when it was received, milliseconds since 1970 (UTC)
  exchange::DepthEvent event;
};

// The name of the exchange information file kept beside the recordings.
inline constexpr const char* kRecordedExchangeInfo = "exchangeinfo.json";

class DepthRecorder {
 public:
  // Records into `dir` (which must exist), keeping all recording files together
  // under `limit_bytes` by deleting the oldest days first (the day being written is
  // never deleted). `on_stop` is called once, with a text that says why, when a
  // write fails and recording stops; the caller goes on with its work.
  DepthRecorder(std::string dir, int64_t limit_bytes, std::function<void(const std::string&)> on_stop);
  ~DepthRecorder();
  DepthRecorder(const DepthRecorder&) = delete;
  DepthRecorder& operator=(const DepthRecorder&) = delete;

  // Appends `event`, received at `time_ms`, to that day's file. Does nothing once
  // recording has stopped. Any thread; calls are written in the order they lock.
  void record(const exchange::DepthEvent& event, int64_t time_ms);

  // Writes the exchange information beside the recordings (replaced atomically). A
  // failure stops the recording like a failed write and is returned.
  Status save_exchange_info(const exchange::ExchangeInfo& info);

  // Closes the open file so everything recorded is on disk. Recording goes on at
  // the next event (in a new gzip member).
  void flush();

  bool stopped() const;

 private:
  void stop(const std::string& why) REQUIRES(mutex_);
  void close_file() REQUIRES(mutex_);
  void keep_within_limit() REQUIRES(mutex_);

  const std::string dir_;
  const int64_t limit_bytes_;
  const std::function<void(const std::string&)> on_stop_;

  mutable Mutex mutex_;
  void* file_ GUARDED_BY(mutex_) = nullptr;  // the open gzFile, or nullptr
  std::string file_name_ GUARDED_BY(mutex_);  // of the open (or last) file
  int64_t last_flush_ms_ GUARDED_BY(mutex_) = 0;
  int64_t events_since_check_ GUARDED_BY(mutex_) = 0;
  bool stopped_ GUARDED_BY(mutex_) = false;
};

// The recording file name for the UTC day of `time_ms`: "depth-YYYYMMDD.gz".
std::string recording_file_name(int64_t time_ms);

// One event as a recording line (without the line end), and back; parsing fails
// for a line that is not of that form.
std::string recording_line(const exchange::DepthEvent& event, int64_t time_ms);
Result<RecordedEvent> parse_recording_line(std::string_view line);

// Every event of the recording file at `path`, in file order. A file cut short (by
// a power cut while recording) gives the events before the cut.
Result<std::vector<RecordedEvent>> read_recording(const std::string& path);

// The exchange information as JSON that parse_exchange_info reads back (every
// filter value as a text), and the reading of such a file.
std::string exchange_info_json(const exchange::ExchangeInfo& info);
Result<exchange::ExchangeInfo> read_exchange_info_file(const std::string& path);

}  // namespace quolva
