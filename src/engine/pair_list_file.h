// config/exchange.cfg as trading keeps it: read at every pass, replaced after every
// fill and edit. The file is the operator's too, and may be edited by hand while the
// daemon runs. Such a file is never overwritten unread: when the file on disk is not
// the text the daemon last read or wrote, a rewrite first moves it aside to
// config/exchange.cfg.rejected-YYYYMMDD-HHMMSS (local time) and says why, with the
// line and column of a syntax error. Trading goes on with the daemon's own list.
//
// Thread-safe: one lock of its own, held while the file is read, moved or written;
// never call it with the trading state's lock held.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "base/result.h"
#include "engine/pair_list.h"

namespace quolva {

class PairListFile {
 public:
  explicit PairListFile(std::string path) : path_(std::move(path)) {}
  PairListFile(const PairListFile&) = delete;
  PairListFile& operator=(const PairListFile&) = delete;

  const std::string& path() const { return path_; }

  // Reads and parses the file (read_pair_list); on success its text is the one the
  // daemon knows. `warnings` gets the reader's warnings (unknown keys).
  Result<std::vector<PairConfig>> read(std::vector<std::string>* warnings = nullptr) EXCLUDES(mutex_);

  // Replaces the file with `text`, the list as of `ticket`: saves take increasing
  // tickets, and one older than the newest written is skipped (with success), so an
  // older list never replaces a newer one. A file on disk that is not the known text
  // is moved aside first and `set_aside` gets the message for the operator:
  // "config/exchange.cfg line 4, column 3: expected ',' or '}'; kept as
  // config/exchange.cfg.rejected-20260102-101500; trading goes on with the last good
  // list". When it cannot be moved aside nothing is written (the failure says why).
  Status write(const std::string& text, int64_t ticket, std::string* set_aside) EXCLUDES(mutex_);

 private:
  // Moves the file on disk aside when it is not the known text (before the first
  // read: when it does not read); the message, or empty when there was nothing to move.
  Result<std::string> set_aside_unknown_file() REQUIRES(mutex_);

  const std::string path_;
  Mutex mutex_;
  bool known_ GUARDED_BY(mutex_) = false;  // known_text_ holds what the file held when read or written
  std::string known_text_ GUARDED_BY(mutex_);
  int64_t newest_written_ GUARDED_BY(mutex_) = 0;
};

}  // namespace quolva
