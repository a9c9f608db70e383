// The console's What-if (whatif.h), run as a `quolva replay --whatif` process of its
// own (ReplayProcess: lowest CPU priority, never a trading thread), one at a time: a
// new request ends the one still running. What it says as it goes (its points done)
// and what it found are kept for "getwhatif".
//
// Thread-safe.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "app/replay_process.h"
#include "base/mutex.h"
#include "base/result.h"
#include "web/service.h"

namespace quolva {

class Recorder;

class WhatIfRunner {
 public:
  // `program` is the daemon's own path. `recorder` (may be null) is flushed before a
  // replay starts, so it reads the events up to the request.
  WhatIfRunner(std::string program, Recorder* recorder) : program_(std::move(program)), recorder_(recorder) {}
  ~WhatIfRunner();

  // Checks the query (an Error says what to fix) and starts its replay, ending one
  // still running; returns the state as state_json() gives it.
  Result<std::string> start(const web::WhatIfQuery& query) EXCLUDES(mutex_);

  // {"state":"idle"|"running"|"done"|"failed","id":N,"cancelled":N,"ended_previous":B,
  //  "pair":…,"hours":…,"done":N,"total":N,"error":…,"result":{…}|null}: "id" counts the
  // requests, "cancelled" the replays a newer request ended, and "ended_previous" says
  // whether this one ended the one before.
  std::string state_json() const EXCLUDES(mutex_);

 private:
  void on_line(int64_t id, std::string_view line) EXCLUDES(mutex_);
  void on_end(int64_t id, int status) EXCLUDES(mutex_);

  const std::string program_;
  Recorder* const recorder_;

  // Held while a replay is started or ended; never while mutex_ is, so the reader
  // thread of the replay being ended can still report to it.
  std::mutex start_mutex_;
  std::unique_ptr<ReplayProcess> process_;  // guarded by start_mutex_

  mutable Mutex mutex_;
  int64_t id_ GUARDED_BY(mutex_) = 0;
  int64_t cancelled_ GUARDED_BY(mutex_) = 0;
  bool ended_previous_ GUARDED_BY(mutex_) = false;
  std::string state_ GUARDED_BY(mutex_) = "idle";
  std::string symbol_ GUARDED_BY(mutex_);
  int32_t hours_ GUARDED_BY(mutex_) = 0;
  int64_t done_ GUARDED_BY(mutex_) = 0;
  int64_t total_ GUARDED_BY(mutex_) = 0;
  std::string result_ GUARDED_BY(mutex_);  // the replay's result, JSON
  std::string error_ GUARDED_BY(mutex_);
};

}  // namespace quolva
