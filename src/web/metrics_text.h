// The Prometheus text exposition format (version 0.0.4), written by hand: the format is
// a few line shapes, and a library would bring more than it saves.
//
//   MetricsText out;
//   out.family("quolva_orders_sent_total", "counter", "Market orders sent to the exchange.");
//   out.sample("quolva_orders_sent_total", {{"pair", "BTCUSDT"}}, 3);
//
// Names and label names are ours and must already be valid; label values are escaped.
// A family's samples follow its family() call, as the format asks.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/latency_histogram.h"

namespace quolva::web {

using MetricLabels = std::vector<std::pair<std::string_view, std::string>>;

inline constexpr std::string_view kMetricsContentType = "text/plain; version=0.0.4; charset=utf-8";

class MetricsText {
 public:
  // "# HELP" and "# TYPE" lines; `type` is counter, gauge or histogram.
  void family(std::string_view name, std::string_view type, std::string_view help);
  void sample(std::string_view name, const MetricLabels& labels, double value);
  void sample(std::string_view name, double value) { sample(name, {}, value); }
  // The _bucket lines (cumulative, le="+Inf" last), _sum and _count of one histogram.
  void histogram(std::string_view name, const MetricLabels& labels, const LatencyHistogram::Counts& counts);

  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

}  // namespace quolva::web
