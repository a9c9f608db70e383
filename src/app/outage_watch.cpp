/*
 * Turns successive readings of the exchange link into notices, sent on changes and not on every
 * look. check() runs three independent checks over the same reading. The stream and REST checks
 * each keep one stored time, 0 while no outage has been told and otherwise the outage's start, so
 * it is both the flag and the origin of the duration in the return notice. The hold check keeps
 * the end of the last wait told instead.
 */
#include "app/outage_watch.h"

#include <algorithm>
#include <cstdlib>

#include "base/clock.h"

namespace quolva {

// The whole text must be a positive number: "1500" gives 1500, while "1500ms", "0" and "-5" fall
// back to the constant.
int64_t outage_notice_ms_from_environment() {
  const char* text = std::getenv("QUOLVA_TEST_OUTAGE_NOTICE_MS");
  if (text == nullptr || *text == '\0') return kOutageNotice_ms;
  char* end = nullptr;
  const long long ms = std::strtoll(text, &end, 10);
  return *end == '\0' && ms > 0 ? ms : kOutageNotice_ms;
}

OutageWatch::OutageWatch(SendNotice send, bool paper, int64_t started_ms, int64_t threshold_ms)
    : send_(std::move(send)), paper_(paper), started_ms_(started_ms), threshold_ms_(threshold_ms) {}

std::string OutageWatch::check(const OutageReadings& readings) {
  check_stream(readings);
  check_rest(readings);
  return check_hold(readings);
}

std::string OutageWatch::check_hold(const OutageReadings& r) {
  // A wait is known by its end: the same end stays quiet on later looks, a moved one is told
  // again.
  if (r.held_until_ms == 0 || r.held_until_ms == hold_told_until_ms_ || r.now_ms >= r.held_until_ms) return "";
  hold_told_until_ms_ = r.held_until_ms;
  const std::string until = local_time_text(r.held_until_wall_ms);
  const std::string why =
      r.held_status == 418 ? "HTTP 418: this address is banned" : "HTTP 429: too much request weight";
  notify::Message m = notice(notify::EventKind::kRestBanned, paper_);
  m.add("until", until).add("for", span_text(r.held_until_ms - r.now_ms)).add("reason", why);
  send_(std::move(m));
  return "Exchange requests paused until " + until + " (" + why + ")";
}

void OutageWatch::check_stream(const OutageReadings& r) {
  // Before the first event last_event_ms is 0, so silence counts from the start: started at 5000
  // with a threshold of 120000, the notice needs now_ms above 125000.
  const int64_t silent_since = std::max(r.last_event_ms, started_ms_);
  if (stream_silent_since_ms_ != 0) {
    if (r.last_event_ms > stream_silent_since_ms_) {
      notify::Message m = notice(notify::EventKind::kStreamBack, paper_);
      m.add("down for", span_text(r.last_event_ms - stream_silent_since_ms_));
      send_(std::move(m));
      stream_silent_since_ms_ = 0;
    }
    return;
  }
  // With no pair listed there is no stream to miss.
  if (!r.stream_expected || r.now_ms - silent_since <= threshold_ms_) return;
  stream_silent_since_ms_ = silent_since;
  notify::Message m = notice(notify::EventKind::kStreamDown, paper_);
  m.add("silent for", span_text(r.now_ms - silent_since))
      .add("connection", r.stream_open ? "open, but no depth event comes" : "closed, reconnecting")
      .add("last depth event",
           r.last_event_ms == 0 ? "none since the start" : span_text(r.now_ms - r.last_event_ms) + " ago");
  send_(std::move(m));
}

void OutageWatch::check_rest(const OutageReadings& r) {
  if (rest_unanswered_since_ms_ != 0) {
    if (r.unanswered_since_ms != rest_unanswered_since_ms_) {
      // Answered since (a new run of failures, if any, starts its own count).
      notify::Message m = notice(notify::EventKind::kRestBack, paper_);
      m.add("unreachable for", span_text(r.now_ms - rest_unanswered_since_ms_));
      send_(std::move(m));
      rest_unanswered_since_ms_ = 0;
    }
    // A new run of failures is judged at the next look, so a return and an outage are not told in
    // one call.
    return;
  }
  if (r.unanswered_since_ms == 0 || r.now_ms - r.unanswered_since_ms <= threshold_ms_) return;
  rest_unanswered_since_ms_ = r.unanswered_since_ms;
  notify::Message m = notice(notify::EventKind::kRestDown, paper_);
  m.add("no answer for", span_text(r.now_ms - r.unanswered_since_ms));
  send_(std::move(m));
}

}  // namespace quolva
