#include "engine/order_journal.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <optional>
#include <random>
#include <sstream>

#include "base/clock.h"
#include "base/files.h"
#include "base/number_text.h"

namespace quolva {

namespace {

// FNV-1a over the line's text: enough to tell a whole line from a torn or garbled one.
uint32_t checksum(std::string_view text) {
  uint32_t h = 2166136261u;
  for (const char c : text) {
    h ^= static_cast<unsigned char>(c);
    h *= 16777619u;
  }
  return h;
}

std::string sealed(const std::string& text) {
  char sum[16];
  std::snprintf(sum, sizeof sum, " ~%08x\n", static_cast<unsigned>(checksum(text)));
  return text + sum;
}

// The text of a sealed line (without its line end), or nothing when the checksum
// does not match.
std::optional<std::string> unsealed(std::string_view line) {
  const size_t mark = line.rfind(" ~");
  if (mark == std::string_view::npos || line.size() - mark != 10) return std::nullopt;
  const std::string_view text = line.substr(0, mark);
  char sum[16];
  std::snprintf(sum, sizeof sum, "%08x", static_cast<unsigned>(checksum(text)));
  if (line.substr(mark + 2) != sum) return std::nullopt;
  return std::string(text);
}

// The pair's side as one word of a line: the pair list's text, and "none" for neither.
constexpr std::string_view kNeitherWord = "none";

std::string side_word(Side side) { return std::string(side == Side::kNeither ? kNeitherWord : side_text(side)); }

std::optional<Side> side_of_word(std::string_view word) {
  if (word == kNeitherWord) return Side::kNeither;
  return parse_side(word);
}

std::string record_line(const JournalRecord& r) {
  return sealed("order " + r.client_order_id + " " + std::to_string(r.pair) + " " + r.symbol + " " +
                (r.side == exchange::Side::kBuy ? "BUY" : "SELL") + " " + side_word(r.pair_side) + " " +
                float_text(r.price) + " " + r.quantity);
}

std::vector<std::string> words_of(const std::string& text) {
  std::vector<std::string> words;
  std::istringstream in(text);
  for (std::string w; in >> w;) words.push_back(std::move(w));
  return words;
}

std::optional<JournalRecord> record_of(const std::vector<std::string>& w) {
  if (w.size() != 8 || w[0] != "order") return std::nullopt;
  JournalRecord r;
  r.client_order_id = w[1];
  char* end = nullptr;
  errno = 0;
  const long pair = std::strtol(w[2].c_str(), &end, 10);
  if (errno != 0 || *end != '\0' || pair < 0 || pair > INT32_MAX) return std::nullopt;
  r.pair = static_cast<int32_t>(pair);
  r.symbol = w[3];
  if (w[4] != "BUY" && w[4] != "SELL") return std::nullopt;
  r.side = w[4] == "BUY" ? exchange::Side::kBuy : exchange::Side::kSell;
  const auto pair_side = side_of_word(w[5]);
  if (!pair_side) return std::nullopt;
  r.pair_side = *pair_side;
  const auto price = parse_float32(w[6]);
  if (!price) return std::nullopt;
  r.price = *price;
  r.quantity = w[7];
  return r;
}

std::string base36(uint64_t v) {
  static constexpr char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  std::string s;
  do {
    s.insert(s.begin(), kDigits[v % 36]);
    v /= 36;
  } while (v != 0);
  return s;
}

bool valid_client_order_id(const std::string& id) {
  return !id.empty() && id.size() <= 36 && std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

}  // namespace

OrderJournal::OrderJournal(std::string path) : path_(std::move(path)) {}

Status OrderJournal::load() {
  MutexLock lock(mutex_);
  pending_.clear();
  skipped_lines_ = 0;
  if (::access(path_.c_str(), F_OK) != 0 && errno == ENOENT) return Done{};
  auto text = read_file(path_);
  if (!text.ok()) return text.error();

  const std::string& all = text.value();
  size_t start = 0;
  while (start < all.size()) {
    const size_t end = all.find('\n', start);
    if (end == std::string::npos) {
      // The last write was cut short: the line never counted.
      ++skipped_lines_;
      rewrite_first_ = true;
      break;
    }
    const auto line = unsealed(std::string_view(all).substr(start, end - start));
    start = end + 1;
    if (!line) {
      ++skipped_lines_;
      continue;
    }
    const auto w = words_of(*line);
    if (w.size() == 2 && w[0] == "done") {
      std::erase_if(pending_, [&](const JournalRecord& r) { return r.client_order_id == w[1]; });
    } else if (auto r = record_of(w)) {
      pending_.push_back(std::move(*r));
    } else {
      ++skipped_lines_;
    }
  }
  // The next write starts with a clean file: no unreadable line is kept for ever.
  if (skipped_lines_ > 0) rewrite_first_ = true;
  return Done{};
}

std::string OrderJournal::new_client_order_id() {
  MutexLock lock(mutex_);
  thread_local std::mt19937_64 random{std::random_device{}()};
  const int64_t now_ms = wall_clock_ms();
  std::string id = "qv" + base36(static_cast<uint64_t>(now_ms)) + "-" + base36(static_cast<uint64_t>(++sequence_)) +
                   "-" + base36(random() % (36ull * 36 * 36 * 36 * 36 * 36));
  return id;
}

Status OrderJournal::append(const std::string& line) {
  if (rewrite_first_) {
    if (auto rewritten = compact_locked(); !rewritten.ok()) return rewritten;
  }
  bool created = false;
  UniqueFd fd(::open(path_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
  if (!fd.valid() && errno == ENOENT) {
    fd.reset(::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    created = true;
  }
  if (!fd.valid()) return Error{system_error_text("cannot open", path_)};
  if (auto written = write_all(fd.get(), line); !written.ok()) {
    rewrite_first_ = true;
    return written;
  }
  if (::fsync(fd.get()) != 0) {
    rewrite_first_ = true;
    return Error{system_error_text("cannot sync", path_)};
  }
  if (created) {
    // The new file's name must survive a power cut as well as its content.
    const size_t slash = path_.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : path_.substr(0, slash);
    UniqueFd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir_fd.valid() || ::fsync(dir_fd.get()) != 0) return Error{system_error_text("cannot sync", dir)};
  }
  return Done{};
}

Status OrderJournal::record(const JournalRecord& r) {
  if (!valid_client_order_id(r.client_order_id)) return Error{"order journal: bad client order id " + r.client_order_id};
  if (!std::isfinite(r.price)) return Error{"order journal: price is not a finite number"};
  MutexLock lock(mutex_);
  if (auto appended = append(record_line(r)); !appended.ok()) return appended;
  pending_.push_back(r);
  return Done{};
}

Status OrderJournal::mark_done(const std::string& client_order_id) {
  MutexLock lock(mutex_);
  const auto it = std::find_if(pending_.begin(), pending_.end(),
                               [&](const JournalRecord& r) { return r.client_order_id == client_order_id; });
  if (it == pending_.end()) return Done{};
  if (auto appended = append(sealed("done " + client_order_id)); !appended.ok()) return appended;
  pending_.erase(it);
  // The done line is on disk already; a failed rewrite only leaves a longer file.
  if (pending_.empty()) (void)compact_locked();
  return Done{};
}

Status OrderJournal::compact_locked() {
  std::string text;
  for (const JournalRecord& r : pending_) text += record_line(r);
  if (auto replaced = replace_file_atomically(path_, text); !replaced.ok()) return replaced;
  rewrite_first_ = false;
  return Done{};
}

Status OrderJournal::compact() {
  MutexLock lock(mutex_);
  return compact_locked();
}

std::vector<JournalRecord> OrderJournal::pending() const {
  MutexLock lock(mutex_);
  return pending_;
}

int OrderJournal::skipped_lines() const {
  MutexLock lock(mutex_);
  return skipped_lines_;
}

}  // namespace quolva
