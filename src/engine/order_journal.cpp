#include "engine/order_journal.h"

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

// The last word of an order line asked for by the operator (Buy NOW, Sell NOW).
constexpr std::string_view kManualWord = "manual";

// "order ID PAIR SYMBOL SIDE PAIRSIDE PRICE QUANTITY [manual]": an order sent, or
// about to be.
std::string record_line(const JournalRecord& r) {
  return sealed("order " + r.client_order_id + " " + std::to_string(r.pair) + " " + r.symbol + " " +
                std::string(order_side_word(r.side)) + " " + side_word(r.pair_side) + " " + float_text(r.price) + " " +
                r.quantity + (r.manual ? " " + std::string(kManualWord) : ""));
}

// "armed ID PAIR SYMBOL SIDE PAIRSIDE": an id set aside for the pair's next order,
// which may have been sent with it before its order line was written.
std::string armed_line(const JournalRecord& r) {
  return sealed("armed " + r.client_order_id + " " + std::to_string(r.pair) + " " + r.symbol + " " +
                std::string(order_side_word(r.side)) + " " + side_word(r.pair_side));
}

std::vector<std::string> words_of(const std::string& text) {
  std::vector<std::string> words;
  std::istringstream in(text);
  for (std::string w; in >> w;) words.push_back(std::move(w));
  return words;
}

// The words both kinds of line share: id, pair, symbol, order side, pair side.
bool read_order_of(const std::vector<std::string>& w, JournalRecord& r) {
  r.client_order_id = w[1];
  char* end = nullptr;
  errno = 0;
  const long pair = std::strtol(w[2].c_str(), &end, 10);
  if (errno != 0 || *end != '\0' || pair < 0 || pair > INT32_MAX) return false;
  r.pair = static_cast<int32_t>(pair);
  r.symbol = w[3];
  const auto side = parse_order_side(w[4]);
  if (!side) return false;
  r.side = *side;
  const auto pair_side = side_of_word(w[5]);
  if (!pair_side) return false;
  r.pair_side = *pair_side;
  return true;
}

std::optional<JournalRecord> record_of(const std::vector<std::string>& w) {
  JournalRecord r;
  // An operator's order has the ninth word "manual"; a decision's has eight.
  const bool manual = w.size() == 9 && w[8] == kManualWord;
  if ((w.size() != 8 && !manual) || w[0] != "order" || !read_order_of(w, r)) return std::nullopt;
  r.manual = manual;
  const auto price = parse_float32(w[6]);
  if (!price) return std::nullopt;
  r.price = *price;
  r.quantity = w[7];
  return r;
}

std::optional<JournalRecord> armed_of(const std::vector<std::string>& w) {
  JournalRecord r;
  if (w.size() != 6 || w[0] != "armed" || !read_order_of(w, r)) return std::nullopt;
  r.armed = true;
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
  armed_.clear();
  skipped_lines_ = 0;
  lines_on_disk_ = 0;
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
    ++lines_on_disk_;
    const auto line = unsealed(std::string_view(all).substr(start, end - start));
    start = end + 1;
    if (!line) {
      ++skipped_lines_;
      continue;
    }
    const auto w = words_of(*line);
    const auto same_id = [&](const JournalRecord& r) { return r.client_order_id == w[1]; };
    if (w.size() == 2 && w[0] == "done") {
      std::erase_if(pending_, same_id);
      std::erase_if(armed_, same_id);
    } else if (auto r = record_of(w)) {
      // The details of an order sent with an armed id follow its armed line.
      std::erase_if(armed_, same_id);
      pending_.push_back(std::move(*r));
    } else if (auto a = armed_of(w)) {
      if (std::none_of(armed_.begin(), armed_.end(), same_id)) armed_.push_back(std::move(*a));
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

Status OrderJournal::append(const std::string& text, int lines) {
  if (rewrite_first_) {
    if (auto rewritten = compact_locked(); !rewritten.ok()) return rewritten;
  }
  if (auto appended = append_synced(path_, text); !appended.ok()) {
    // A part of the text may have reached the file.
    rewrite_first_ = true;
    return appended;
  }
  lines_on_disk_ += lines;
  return Done{};
}

Status OrderJournal::record(const JournalRecord& r) {
  if (!valid_client_order_id(r.client_order_id)) return Error{"order journal: bad client order id " + r.client_order_id};
  if (!std::isfinite(r.price)) return Error{"order journal: price is not a finite number"};
  MutexLock lock(mutex_);
  if (auto appended = append(record_line(r), 1); !appended.ok()) return appended;
  std::erase_if(armed_, [&](const JournalRecord& a) { return a.client_order_id == r.client_order_id; });
  JournalRecord pending = r;
  pending.armed = false;
  pending_.push_back(std::move(pending));
  return Done{};
}

Status OrderJournal::arm(const std::vector<JournalRecord>& armed, const std::vector<std::string>& dropped) {
  for (const JournalRecord& r : armed) {
    if (!valid_client_order_id(r.client_order_id)) {
      return Error{"order journal: bad client order id " + r.client_order_id};
    }
  }
  MutexLock lock(mutex_);
  std::string text;
  int lines = 0;
  for (const JournalRecord& a : armed_) {
    if (std::find(dropped.begin(), dropped.end(), a.client_order_id) == dropped.end()) continue;
    text += sealed("done " + a.client_order_id);
    ++lines;
  }
  for (const JournalRecord& r : armed) {
    text += armed_line(r);
    ++lines;
  }
  if (lines == 0) return Done{};
  if (auto appended = append(text, lines); !appended.ok()) return appended;
  for (const std::string& id : dropped) {
    std::erase_if(armed_, [&](const JournalRecord& a) { return a.client_order_id == id; });
  }
  for (const JournalRecord& r : armed) {
    JournalRecord a = r;
    a.armed = true;
    a.price = 0;
    a.quantity.clear();
    armed_.push_back(std::move(a));
  }
  compact_when_only_armed();
  return Done{};
}

Status OrderJournal::mark_done(const std::string& client_order_id) {
  MutexLock lock(mutex_);
  const auto same_id = [&](const JournalRecord& r) { return r.client_order_id == client_order_id; };
  const bool pending = std::any_of(pending_.begin(), pending_.end(), same_id);
  const bool armed = std::any_of(armed_.begin(), armed_.end(), same_id);
  if (!pending && !armed) return Done{};
  if (auto appended = append(sealed("done " + client_order_id), 1); !appended.ok()) return appended;
  std::erase_if(pending_, same_id);
  std::erase_if(armed_, same_id);
  compact_when_only_armed();
  return Done{};
}

void OrderJournal::compact_when_only_armed() {
  // With no order pending, every line but the armed ones is spent. The lines are on
  // disk already: a failed rewrite only leaves a longer file.
  if (pending_.empty() && lines_on_disk_ > static_cast<int64_t>(armed_.size())) (void)compact_locked();
}

Status OrderJournal::compact_locked() {
  std::string text;
  for (const JournalRecord& r : pending_) text += record_line(r);
  for (const JournalRecord& r : armed_) text += armed_line(r);
  if (auto replaced = replace_file_atomically(path_, text); !replaced.ok()) return replaced;
  rewrite_first_ = false;
  lines_on_disk_ = static_cast<int64_t>(pending_.size() + armed_.size());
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

std::vector<JournalRecord> OrderJournal::armed() const {
  MutexLock lock(mutex_);
  return armed_;
}

int OrderJournal::skipped_lines() const {
  MutexLock lock(mutex_);
  return skipped_lines_;
}

}  // namespace quolva
