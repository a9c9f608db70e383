// The update status shown on the update page, and the marker the launcher leaves
// after an update.
#pragma once

#include <string>

#include "base/mutex.h"

namespace quolva::update {

// The update state with its text, under a lock of its own (apart from the trading
// state), so a reader always sees a state and a text that belong together.
// State: 0 idle, 1 downloading, 2 staged, 3 about to end for the update, 4 the
// outcome of the last update waiting to be shown.
class UpdateStatus {
 public:
  struct Snapshot {
    int state = 0;
    std::string text;
  };
  void set(int state, std::string text);
  // Changes the state and keeps the text.
  void set_state(int state);
  Snapshot get();
  // The status report: returns the state and text, and when the text is not empty
  // clears it and makes the state idle (0), in one step, so a failure or an outcome
  // reaches exactly one reader.
  Snapshot take_report();

 private:
  Mutex mutex_;
  int state_ GUARDED_BY(mutex_) = 0;
  std::string text_ GUARDED_BY(mutex_);
};

// Consumes the launcher's marker at `path` ("<code>,<message>" and maybe a line
// end): sets `status` to 4 with the content + ",Current Version is: " + version,
// deletes the file, and returns the update note "<message>, Current Version is:
// <version>" that every pass's start line carries. Returns the empty text, and
// leaves `status` alone, when there is no readable marker.
std::string consume_update_marker(const std::string& path, const std::string& version, UpdateStatus& status);

}  // namespace quolva::update
