/*
 * Keeps one state and its text under a mutex, and feeds the launcher's marker file into that pair.
 * Reading with get changes nothing, while a report takes the text away. A marker's outcome enters
 * through set, so the next report delivers it.
 */
#include "update/status.h"

#include <cstdio>
#include <vector>

#include "base/files.h"

namespace quolva::update {

void UpdateStatus::set(UpdateState state, std::string text) {
  MutexLock lock(mutex_);
  state_ = state;
  text_ = std::move(text);
}

void UpdateStatus::set_state(UpdateState state) {
  MutexLock lock(mutex_);
  state_ = state;
}

UpdateStatus::Report UpdateStatus::take_report() {
  MutexLock lock(mutex_);
  Report report{state_, std::move(text_)};
  // A moved-from string has an unspecified value, so it is emptied explicitly.
  text_.clear();
  // Without a text the state stands: kStaged with no text survives repeated reports.
  if (!report.text.empty()) state_ = UpdateState::kIdle;
  return report;
}

UpdateStatus::Report UpdateStatus::get() {
  MutexLock lock(mutex_);
  return Report{state_, text_};
}

std::string consume_update_marker(const std::string& path, const std::string& version, UpdateStatus& status) {
  auto content = read_file(path);
  if (!content.ok()) return {};
  std::string text = std::move(content).value();
  if (text.ends_with("\r\n")) {
    text.resize(text.size() - 2);
  } else if (text.ends_with('\n')) {
    text.pop_back();
  }

  std::string info = text + ",Current Version is: " + version;
  std::vector<std::string> pieces;
  std::size_t start = 0;
  for (std::size_t comma; (comma = info.find(',', start)) != std::string::npos; start = comma + 1) {
    pieces.push_back(info.substr(start, comma - start));
  }
  // The last piece has no comma after it: "0,done" with version 1.2 gives "0", "done" and "Current
  // Version is: 1.2".
  pieces.push_back(info.substr(start));

  // "<code>,<message>" gives three pieces. A marker without a comma has only two: the
  // note is then the version alone rather than a failed start.
  std::string note = pieces.size() >= 3 ? pieces[1] + ", " + pieces[2] : pieces.back();
  status.set(UpdateState::kLastOutcome, std::move(info));
  // A failed removal is ignored; a later call would then read the same marker again.
  std::remove(path.c_str());
  return note;
}

}  // namespace quolva::update
