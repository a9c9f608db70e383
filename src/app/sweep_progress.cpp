/*
 * Formats and writes the progress lines of a run over many points. The constructor writes the
 * opening line, point_done counts a point with its events and writes a line about every twentieth
 * of the points, and finish writes the closing totals. Threads that report points share the
 * counters, so both calls hold mutex_ while they count and print.
 */
#include "app/sweep_progress.h"

#include <algorithm>
#include <cstdio>

namespace quolva {

namespace {

// A line about every this share of the points.
constexpr size_t kLinesPerSweep = 20;

std::string rate_text(double per_s) {
  char text[32];
  if (per_s >= 1e6) {
    std::snprintf(text, sizeof text, "%.1f M", per_s / 1e6);
  } else if (per_s >= 1e3) {
    std::snprintf(text, sizeof text, "%.1f k", per_s / 1e3);
  } else {
    std::snprintf(text, sizeof text, "%.0f", per_s);
  }
  return text;
}

}  // namespace

std::string grouped(int64_t n) {
  std::string digits = std::to_string(n < 0 ? -n : n);
  // Commas go in from the right, so the positions still to come do not shift: 1234567 becomes
  // 1234,567 and then 1,234,567.
  for (size_t at = digits.size(); at > 3; at -= 3) digits.insert(at - 3, ",");
  return n < 0 ? "-" + digits : digits;
}

std::string duration_text(std::chrono::steady_clock::duration span) {
  const int64_t s = std::chrono::duration_cast<std::chrono::seconds>(span).count();
  if (s < 60) return std::to_string(s) + " s";
  if (s < 3600) return std::to_string(s / 60) + " min " + std::to_string(s % 60) + " s";
  return std::to_string(s / 3600) + " h " + std::to_string(s % 3600 / 60) + " min";
}

SweepProgress::SweepProgress(std::string label, size_t points, unsigned threads, std::ostream& err)
    : label_(std::move(label)), points_(points), err_(err) {
  next_line_at_ = std::max<size_t>(1, points_ / kLinesPerSweep);
  err_ << (label_ + ": " + grouped(static_cast<int64_t>(points_)) + (points_ == 1 ? " point on " : " points on ") +
           std::to_string(threads) + (threads == 1 ? " worker thread\n" : " worker threads\n"))
       << std::flush;
}

// Reads events_ without locking: the caller must already hold mutex_, which one thread cannot lock
// twice.
std::string SweepProgress::figures() const {
  const auto span = std::chrono::steady_clock::now() - started_;
  const double seconds = std::chrono::duration<double>(span).count();
  return duration_text(span) + ", " + rate_text(seconds > 0 ? static_cast<double>(events_) / seconds : 0) +
         " point-events/s";
}

void SweepProgress::point_done(int64_t events) {
  std::lock_guard lock(mutex_);
  ++done_;
  events_ += events;
  // The last point writes no line here, since finish reports it. With 14,016 points the step is
  // 700; below 40 points it is 1.
  if (done_ < next_line_at_ || done_ == points_) return;
  while (next_line_at_ <= done_) next_line_at_ += std::max<size_t>(1, points_ / kLinesPerSweep);
  err_ << (label_ + ": " + grouped(static_cast<int64_t>(done_)) + " of " + grouped(static_cast<int64_t>(points_)) +
           " points, " + figures() + "\n")
       << std::flush;
}

void SweepProgress::finish() {
  std::lock_guard lock(mutex_);
  const std::string figures_now = figures();
  const size_t comma = figures_now.find(", ");
  err_ << (label_ + ": " + grouped(static_cast<int64_t>(done_)) + " of " + grouped(static_cast<int64_t>(points_)) +
           " points in " + figures_now.substr(0, comma) + figures_now.substr(comma) + "\n")
       << std::flush;
}

}  // namespace quolva
