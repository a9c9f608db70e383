// The exchange's REST endpoints (/api/v3/...): request signing checks, parameters,
// replies in the exchange's exact shapes, and the REST faults the control API sets.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include <boost/json/object.hpp>

#include "market.h"
#include "request_weight.h"
#include "rest_server.h"
#include "server_clock.h"

namespace sandbox {

class ExchangeApi {
 public:
  // `market` and `clock` must outlive the API.
  ExchangeApi(Market& market, ServerClock& clock) : market_(market), clock_(clock) {}

  // Answers one /api/... request; thread-safe. Every request, whatever its answer,
  // adds its endpoint's weight (request_weight.h) and is counted for
  // request_counts(); one the weight rules refuse is answered 429 or 418 unserved.
  HttpReply handle(const HttpRequest& request);

  // The weight rules in force; new ones start afresh (no weight used, no ban).
  // Thread-safe.
  WeightRules weight_rules();
  void set_weight_rules(const WeightRules& rules);
  // {"total":N,"by_endpoint":{"POST /api/v3/order":N,...},"by_status":{"200":N,...}}:
  // every API request received since start, refused ones included. Thread-safe.
  boost::json::object request_counts();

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
  Market& market_;
  ServerClock& clock_;
  RequestWeight weight_;

  quolva::Mutex mutex_;
  int fail_count_ GUARDED_BY(mutex_) = 0;
  HttpReply fail_reply_ GUARDED_BY(mutex_);
  std::string fail_path_ GUARDED_BY(mutex_);  // empty: every API path
  int delay_ms_ GUARDED_BY(mutex_) = 0;
  boost::json::object restrictions_ GUARDED_BY(mutex_) = default_restrictions();
  int64_t requests_total_ GUARDED_BY(mutex_) = 0;
  std::map<std::string, int64_t> counts_by_endpoint_ GUARDED_BY(mutex_);  // "POST /api/v3/order"
  std::map<unsigned, int64_t> counts_by_status_ GUARDED_BY(mutex_);
};

}  // namespace sandbox
