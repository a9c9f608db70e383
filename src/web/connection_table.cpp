/*
 * Decides whether a new connection gets in and which existing one is closed to make way. A caller
 * asks make_room() first, then calls join(), reports progress through set_phase() and ends with
 * leave(). entries_ keeps a member until it leaves, while open_by_source_ counts only those not
 * yet closed, so a closing member stops counting for its source at once but still weighs on
 * kHardLimit.
 */
#include "web/connection_table.h"

#include <tuple>
#include <vector>

namespace quolva::web {

bool ConnectionTable::make_room(const std::string& source, Clock::time_point now) {
  if (entries_.size() >= kHardLimit) return false;
  if (open_from(source) >= kMaxPerSource) {
    // One of the source's own goes and one comes, so the open total does not grow and the test
    // against kMaxConnections can be skipped.
    Member* own = first_to_go(&source, now);
    if (own == nullptr) return false;
    close(own);
    return true;
  }
  if (open() >= kMaxConnections) {
    if (Member* other = first_to_go(nullptr, now)) {
      // Falls through to true. With none to close, a source with 7 open gets in and one with 8
      // does not.
      close(other);
    } else if (open_from(source) >= kLightSource) {
      return false;
    }
  }
  return true;
}

void ConnectionTable::join(Member* member, const std::string& source, Clock::time_point now) {
  entries_[member] = Entry{source, Phase::kReading, now, false};
  ++open_by_source_[source];
}

void ConnectionTable::leave(Member* member) {
  const auto it = entries_.find(member);
  if (it == entries_.end()) return;
  if (!it->second.closed) {
    const auto count = open_by_source_.find(it->second.source);
    if (--count->second == 0) open_by_source_.erase(count);
  }
  entries_.erase(it);
}

void ConnectionTable::set_phase(Member* member, Phase phase, Clock::time_point now) {
  const auto it = entries_.find(member);
  // Reporting the same phase again keeps `since`, so time towards kWriteGrace is not restarted.
  if (it == entries_.end() || it->second.phase == phase) return;
  it->second.phase = phase;
  it->second.since = now;
}

void ConnectionTable::close_all() {
  // close() may not end a member at once, but a member must not leave while this
  // walks the table: collect first.
  std::vector<Member*> members;
  for (const auto& [member, entry] : entries_) members.push_back(member);
  for (Member* member : members) member->close();
}

std::size_t ConnectionTable::open() const {
  std::size_t n = 0;
  for (const auto& [source, count] : open_by_source_) n += count;
  return n;
}

std::size_t ConnectionTable::open_from(const std::string& source) const {
  const auto it = open_by_source_.find(source);
  return it == open_by_source_.end() ? 0 : it->second;
}

ConnectionTable::Member* ConnectionTable::first_to_go(const std::string* source, Clock::time_point now) const {
  Member* best = nullptr;
  // Ordered by: the source's open members (more first), reading before writing, then
  // the longer in its phase.
  std::tuple<std::size_t, bool, Clock::duration> best_rank{};
  for (const auto& [member, entry] : entries_) {
    if (entry.closed || (source != nullptr && entry.source != *source)) continue;
    const Clock::duration in_phase = now - entry.since;
    const bool may_go = entry.phase == Phase::kReading || (entry.phase == Phase::kWriting && in_phase >= kWriteGrace);
    if (!may_go) continue;
    // Compared left to right: {5, false, 3 s} outranks {4, true, 60 s}.
    const std::tuple<std::size_t, bool, Clock::duration> rank{open_from(entry.source),
                                                               entry.phase == Phase::kReading, in_phase};
    if (best == nullptr || rank > best_rank) {
      best = member;
      best_rank = rank;
    }
  }
  return best;
}

void ConnectionTable::close(Member* member) {
  Entry& entry = entries_.at(member);
  // Marked and uncounted before member->close(), so a leave() from inside that call does not lower
  // the count twice.
  entry.closed = true;
  const auto count = open_by_source_.find(entry.source);
  if (--count->second == 0) open_by_source_.erase(count);
  member->close();
}

}  // namespace quolva::web
