// The update status shown on the update page, and the marker the launcher leaves
// after an update.
#pragma once

#include <cstdint>
#include <string>

#include "base/mutex.h"

namespace quolva::update {

// Where an update stands. The values are what the "/update" replies and the update
// page carry as "status" (update_state_number).
enum class UpdateState : int32_t {
  kIdle = 0,
  kDownloading = 1,
  kStaged = 2,        // downloaded and unpacked, ready for the restart
  kEnding = 3,        // the process is about to end for the update
  kLastOutcome = 4,   // the launcher's word on the last update, waiting to be shown
};

// The state's number on the wire.
constexpr int32_t update_state_number(UpdateState state) { return static_cast<int32_t>(state); }

// The update state with its text, under a lock of its own (apart from the trading
// state), so a reader always sees a state and a text that belong together. Any thread.
class UpdateStatus {
 public:
  struct Report {
    UpdateState state = UpdateState::kIdle;
    std::string text;
  };
  void set(UpdateState state, std::string text);
  // Changes the state and keeps the text.
  void set_state(UpdateState state);
  Report get();
  // The status report: returns the state and text, and when the text is not empty
  // clears it and makes the state idle, in one step, so a failure or an outcome
  // reaches exactly one reader.
  Report take_report();

 private:
  Mutex mutex_;
  UpdateState state_ GUARDED_BY(mutex_) = UpdateState::kIdle;
  std::string text_ GUARDED_BY(mutex_);
};

// Consumes the launcher's marker at `path` ("<code>,<message>" and maybe a line
// end): sets `status` to kLastOutcome with the content + ",Current Version is: " + version,
// deletes the file, and returns the update note "<message>, Current Version is:
// <version>" that every pass's start line carries. Returns the empty text, and
// leaves `status` alone, when there is no readable marker.
std::string consume_update_marker(const std::string& path, const std::string& version, UpdateStatus& status);

}  // namespace quolva::update
