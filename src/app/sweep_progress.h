// What a long sweep says while it runs, for the log of a batch job: a line on the
// error stream about every 5 % of its points, and one at the end with the time it
// took and its rate in point-events (each point's replayed events) a second:
//
//   shard 1/3: 14,016 points on 4 worker threads
//   shard 1/3: 4,100 of 14,016 points, 38 s, 2.1 M point-events/s
//   shard 1/3: 14,016 of 14,016 points in 2 min 10 s, 2.1 M point-events/s
//
// Each line is written whole and flushed at once. Thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <ostream>
#include <string>

namespace quolva {

class SweepProgress {
 public:
  // `label` starts every line ("sweep", "shard 1/3"); the first line goes out now.
  SweepProgress(std::string label, size_t points, unsigned threads, std::ostream& err);

  // One point is done; it replayed `events` events.
  void point_done(int64_t events);
  // The last line.
  void finish();

 private:
  std::string figures() const;  // "38 s, 2.1 M point-events/s"

  const std::string label_;
  const size_t points_;
  std::ostream& err_;
  const std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
  std::mutex mutex_;
  size_t done_ = 0;
  int64_t events_ = 0;
  size_t next_line_at_ = 0;  // the point count of the next progress line
};

// 14016 as "14,016".
std::string grouped(int64_t n);
// A span of time as people say it: "38 s", "2 min 10 s", "1 h 5 min".
std::string duration_text(std::chrono::steady_clock::duration span);

}  // namespace quolva
