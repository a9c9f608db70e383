// The exchange's REST endpoints (/api/v3/...): request signing checks, parameters,
// replies in the exchange's exact shapes, and the REST faults the control API sets.
#pragma once

#include <string>

#include <boost/json/object.hpp>

#include "market.h"
#include "rest_server.h"

namespace sandbox {

class ExchangeApi {
 public:
  explicit ExchangeApi(Market& market) : market_(market) {}

  // Answers one /api/... request; thread-safe.
  HttpReply handle(const HttpRequest& request);

  // Answers the next `count` API calls with `status`, `body` and, when
  // `retry_after_s` >= 0, a Retry-After header. A non-empty `path` limits the fault
  // to calls of that path (others pass and do not count). Thread-safe.
  void fail_next(int count, unsigned status, std::string body, int retry_after_s,
                 std::string path = "");
  // The answer of /sapi/v1/account/apiRestrictions at start: a safe key (IP
  // restricted, trading only).
  static boost::json::object default_restrictions();
  // Replaces those fields of that answer; the others stay. Thread-safe.
  void set_restrictions(const boost::json::object& fields);
  // Holds back every API reply by `delay_ms` (0: no delay). Thread-safe.
  void set_delay(int delay_ms);

 private:
  int add_weight(int weight);

  Market& market_;

  quolva::Mutex mutex_;
  int fail_count_ GUARDED_BY(mutex_) = 0;
  HttpReply fail_reply_ GUARDED_BY(mutex_);
  std::string fail_path_ GUARDED_BY(mutex_);  // empty: every API path
  int delay_ms_ GUARDED_BY(mutex_) = 0;
  boost::json::object restrictions_ GUARDED_BY(mutex_) = default_restrictions();
  int64_t weight_minute_ GUARDED_BY(mutex_) = 0;  // the minute the weight below belongs to
  int used_weight_ GUARDED_BY(mutex_) = 0;
};

}  // namespace sandbox
