// The REST API's reachability as the failures show it: only calls that got no answer
// at all start an outage, its start is kept through later failures, and any answer
// (an error status too) ends it.
#include <gtest/gtest.h>

#include "exchange/rest_figures.h"

namespace quolva::exchange {
namespace {

TEST(RestFigures, OnlyCallsWithoutAnAnswerMakeAnOutageAndAnyAnswerEndsIt) {
  RestFigures figures;
  EXPECT_EQ(figures.unanswered_since_ms(), 0);
  for (const char* answered : {"http_4xx", "http_5xx", "too_large"}) {
    figures.add_error(answered);
    EXPECT_EQ(figures.unanswered_since_ms(), 0) << answered;
  }
  figures.add_error("connect");
  const int64_t since = figures.unanswered_since_ms();
  EXPECT_GT(since, 0);
  for (const char* unanswered : {"timeout", "tls", "transfer", "connect"}) {
    figures.add_error(unanswered);
    EXPECT_EQ(figures.unanswered_since_ms(), since) << unanswered << " keeps the outage's start";
  }
  figures.add_latency("/api/v3/account", std::chrono::microseconds(900));  // a reply, whatever its status
  EXPECT_EQ(figures.unanswered_since_ms(), 0);
}

}  // namespace
}  // namespace quolva::exchange
