// OutageWatch: notices of the depth stream and the exchange's REST API being out of
// reach for longer than a threshold (2 minutes), and of their return. Called about
// once a second from the supervisor's heartbeat on the main thread, with readings
// taken without the trading state's lock; it only compares times and sends.
#pragma once

#include <cstdint>
#include <string>

#include "app/notices.h"

namespace quolva {

// How long an outage lasts before it is notified. Tests of the whole program shorten
// it through the environment variable QUOLVA_TEST_OUTAGE_NOTICE_MS.
inline constexpr int64_t kOutageNotice_ms = 2 * 60 * 1000;

// The threshold in force: kOutageNotice_ms, or the test's shorter one.
int64_t outage_notice_ms_from_environment();

// What the watch looks at, all on the steady clock in milliseconds.
struct OutageReadings {
  int64_t now_ms = 0;
  bool stream_expected = false;   // pairs are listed, so a depth stream should deliver
  bool stream_open = false;       // a connection is open (it may still be silent)
  int64_t last_event_ms = 0;      // the latest depth event; 0: none yet
  // The first REST call without an answer (no connection, TLS, timeout) since the
  // last call that got one; 0 while the latest call was answered.
  int64_t unanswered_since_ms = 0;
  // The latest wait the exchange asked for (a 429's or 418's Retry-After): its end on
  // the steady clock (0: none ever), on the wall clock, and the status.
  int64_t held_until_ms = 0;
  int64_t held_until_wall_ms = 0;
  int held_status = 0;
};

class OutageWatch {
 public:
  // `started_ms` is when the watch starts (the stream is judged from then on before
  // its first event).
  OutageWatch(SendNotice send, bool paper, int64_t started_ms, int64_t threshold_ms = kOutageNotice_ms);

  // One look: sends "stream_down" once the stream delivered nothing for longer than
  // the threshold, "stream_back" at the first event after it; "rest_down" once the
  // REST calls have had no answer for longer than the threshold, "rest_back" at the
  // next answer. Each down is sent once per outage. "rest_banned" once for each new
  // wait the exchange asks for, with its end; its text, "Exchange requests paused until
  // 2027-01-02 07:01:02 (HTTP 418: this address is banned)", is returned for the
  // dashboard's global error line (empty when no new wait began).
  std::string check(const OutageReadings& readings);

 private:
  void check_stream(const OutageReadings& r);
  void check_rest(const OutageReadings& r);
  std::string check_hold(const OutageReadings& r);

  const SendNotice send_;
  const bool paper_;
  const int64_t started_ms_;
  const int64_t threshold_ms_;
  int64_t stream_silent_since_ms_ = 0;  // when the outage told began; 0: no stream outage told
  int64_t rest_unanswered_since_ms_ = 0;  // likewise for REST
  int64_t hold_told_until_ms_ = 0;         // the end of the latest wait told
};

}  // namespace quolva
