/*
 * Compares the text that MetricsText builds with exact lines of the Prometheus exposition format.
 * One test covers family headers, labels and escaping; the other feeds durations to a
 * LatencyHistogram and hands its counts to MetricsText, so the two are checked together.
 */
#include "web/metrics_text.h"

#include <gtest/gtest.h>

namespace quolva::web {
namespace {

TEST(MetricsText, FamilyHeaderThenSamplesWithEscapedLabelValues) {
  MetricsText out;
  out.family("quolva_orders_refused_total", "counter", "Orders the exchange refused.\nBy code.");
  // Quote, backslash and line feed in a label value must each come out as a two-character escape,
  // or this one sample would break into two lines. The help text above has its line feed escaped
  // as well.
  out.sample("quolva_orders_refused_total", {{"pair", "A\"B\\C\nD"}, {"code", "-1013"}}, 2);
  out.sample("quolva_uptime_seconds", 12.5);
  EXPECT_EQ(out.text(),
            "# HELP quolva_orders_refused_total Orders the exchange refused.\\nBy code.\n"
            "# TYPE quolva_orders_refused_total counter\n"
            "quolva_orders_refused_total{pair=\"A\\\"B\\\\C\\nD\",code=\"-1013\"} 2\n"
            "quolva_uptime_seconds 12.5\n");
}

TEST(MetricsText, HistogramBucketsAreCumulativeAndEndWithInf) {
  LatencyHistogram histogram;
  histogram.add(std::chrono::microseconds(3'000));       // 0.003 s: first bucket
  histogram.add(std::chrono::microseconds(5'000));       // on the bound: still the first
  histogram.add(std::chrono::microseconds(200'000));     // 0.25 bucket
  histogram.add(std::chrono::microseconds(60'000'000));  // above every bound
  MetricsText out;
  out.histogram("lat_seconds", {{"endpoint", "order"}}, histogram.counts());
  const std::string& text = out.text();
  EXPECT_NE(text.find("lat_seconds_bucket{endpoint=\"order\",le=\"0.005\"} 2\n"), std::string::npos) << text;
  // No sample lies between 0.005 and 0.1, so the running count stays at 2; the 0.2 s sample lifts
  // it to 3 at 0.25.
  EXPECT_NE(text.find("lat_seconds_bucket{endpoint=\"order\",le=\"0.1\"} 2\n"), std::string::npos) << text;
  EXPECT_NE(text.find("lat_seconds_bucket{endpoint=\"order\",le=\"0.25\"} 3\n"), std::string::npos) << text;
  EXPECT_NE(text.find("lat_seconds_bucket{endpoint=\"order\",le=\"10\"} 3\n"), std::string::npos) << text;
  EXPECT_NE(text.find("lat_seconds_bucket{endpoint=\"order\",le=\"+Inf\"} 4\n"), std::string::npos) << text;
  // The sum is in seconds: 3,000 + 5,000 + 200,000 + 60,000,000 microseconds make 60.208.
  EXPECT_NE(text.find("lat_seconds_sum{endpoint=\"order\"} 60.208\n"), std::string::npos) << text;
  EXPECT_NE(text.find("lat_seconds_count{endpoint=\"order\"} 4\n"), std::string::npos) << text;
  EXPECT_LT(text.find("le=\"+Inf\""), text.find("lat_seconds_sum"));
}

}  // namespace
}  // namespace quolva::web
