#include "engine/pair_list_file.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>

#include "base/files.h"

namespace quolva {

namespace {

// "<path>.rejected-20260102-101500", local time; "-2", "-3", ... after it when a file
// of that name is there already (two rejections within a second).
std::string rejected_path(const std::string& path) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
  const std::string base = path + ".rejected-" + stamp;
  std::string name = base;
  for (int n = 2; ::access(name.c_str(), F_OK) == 0; ++n) name = base + "-" + std::to_string(n);
  return name;
}

}  // namespace

Result<std::vector<PairConfig>> PairListFile::read(std::vector<std::string>* warnings) {
  MutexLock lock(mutex_);
  auto text = read_file(path_);
  if (!text.ok()) return text.error();
  auto rows = parse_pair_list(text.value(), path_, warnings);
  if (rows.ok()) {
    known_text_ = std::move(text).value();
    known_ = true;
  }
  return rows;
}

Result<std::string> PairListFile::set_aside_unknown_file() {
  if (::access(path_.c_str(), F_OK) != 0 && errno == ENOENT) return std::string();
  const auto on_disk = read_file(path_);
  if (on_disk.ok() && known_ && on_disk.value() == known_text_) return std::string();

  std::string fault;
  if (!on_disk.ok()) {
    fault = on_disk.error().text;
  } else if (auto rows = parse_pair_list(on_disk.value(), path_); !rows.ok()) {
    fault = rows.error().text;
  } else if (!known_) {
    return std::string();  // nothing read yet to tell an edit by: a list that reads is not lost
  } else {
    fault = path_ + " was edited while the program ran";
  }
  const std::string aside = rejected_path(path_);
  if (std::rename(path_.c_str(), aside.c_str()) != 0) {
    return Error{system_error_text("cannot move aside", path_) + " (" + fault + "); it is not overwritten"};
  }
  return fault + "; kept as " + aside + "; trading goes on with the last good list";
}

Status PairListFile::write(const std::string& text, int64_t ticket, std::string* set_aside) {
  MutexLock lock(mutex_);
  // A save that took its text later has already written a newer list.
  if (ticket < newest_written_) return ok_status();
  newest_written_ = ticket;
  auto moved = set_aside_unknown_file();
  if (!moved.ok()) return moved.error();
  if (set_aside != nullptr) *set_aside = moved.value();
  if (Status replaced = replace_file_atomically(path_, text); !replaced.ok()) return replaced;
  known_text_ = text;
  known_ = true;
  return ok_status();
}

}  // namespace quolva
