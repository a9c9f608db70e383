// The daily parity run: once a day the daemon replays the last 24 hours of its own
// recording in a `quolva replay --parity` process of its own (ReplayProcess) and keeps
// the figure, for the daily summary and /metrics ("quolva_replay_parity_ratio"), and
// writes it to the status log with the differences found.
//
// Thread-safe.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "app/replay_process.h"
#include "base/log.h"
#include "base/mutex.h"

namespace quolva {

class Recorder;

class DailyParity {
 public:
  static constexpr int64_t kSpan_ms = 24 * 3600 * 1000;

  // `program` is the daemon's own path; `recorder` is flushed before each run.
  DailyParity(std::string program, Recorder& recorder, Log& log)
      : program_(std::move(program)), recorder_(recorder), log_(log) {}
  ~DailyParity();

  // Starts a run over the day before `now_ms`, ending one still running.
  void start(int64_t now_ms) EXCLUDES(mutex_);
  bool running() const EXCLUDES(mutex_);
  // The last run's figure (matched over all orders), none before the first or when
  // it failed.
  std::optional<double> ratio() const EXCLUDES(mutex_);
  // What the daily summary says: "100 % (12 of 12 orders)", with the first difference
  // when there are some, or why there is no figure.
  std::string summary() const EXCLUDES(mutex_);

 private:
  void on_line(std::string_view line) EXCLUDES(mutex_);
  void on_end(int status) EXCLUDES(mutex_);

  const std::string program_;
  Recorder& recorder_;
  Log& log_;
  std::mutex start_mutex_;                  // as WhatIfRunner's
  std::unique_ptr<ReplayProcess> process_;  // guarded by start_mutex_

  mutable Mutex mutex_;
  bool running_ GUARDED_BY(mutex_) = false;
  std::optional<double> ratio_ GUARDED_BY(mutex_);
  std::string summary_ GUARDED_BY(mutex_) = "not run yet";
  std::string line_ GUARDED_BY(mutex_);  // the run's answer, until it ends
};

}  // namespace quolva
