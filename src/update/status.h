// The update status shown on the update page, and the marker the launcher leaves.
#pragma once

#include <mutex>
#include <string>

namespace quolva::update {

inline constexpr const char* kUpdateInfoPath = ".updateinfo";

extern std::mutex status_mutex;     // guards the update status, apart from the trading state
extern int update_state;                 // guarded by status_mutex: 0..4, 4 = update finished
extern std::string update_status_text;   // guarded by status_mutex: status text

// Consumes the launcher's marker at `path` ("<code>,<message>" and maybe a line end):
// sets update_state to 4 and update_status_text to the content + ",Current Version is: " +
// version, deletes the file, and returns the update note "<message>, Current Version
// is: <version>". Returns the empty text when there is no readable marker.
std::string consume_update_marker(const std::string& path, const std::string& version);

}  // namespace quolva::update
