/*
 * Builds the metrics text by appending to one string, which grows with each call and is not
 * cleared here. Samples and histograms share the same label and number helpers, so escaping and
 * number forms agree between them.
 */
#include "web/metrics_text.h"

#include <charconv>
#include <cmath>

namespace quolva::web {

namespace {

void append_label_value(std::string& out, std::string_view value) {
  for (char c : value) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
}

void append_number(std::string& out, double value) {
  if (std::isnan(value)) {
    out += "NaN";
  } else if (std::isinf(value)) {
    out += value > 0 ? "+Inf" : "-Inf";
  } else {
    char buffer[32];
    // Gives the shortest text that reads back as the same double, whatever the locale: 0.25 stays
    // "0.25" and 3.0 becomes "3". That takes at most 24 characters, so the buffer suffices.
    auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value);
    out.append(buffer, end);
  }
}

// `le` goes after the other labels and unescaped, since histogram() passes only numbers or "+Inf".
// When it and `labels` are both empty, no braces are written.
void append_labels(std::string& out, const MetricLabels& labels, std::string_view le = {}) {
  if (labels.empty() && le.empty()) return;
  out += '{';
  bool first = true;
  for (const auto& [name, value] : labels) {
    if (!first) out += ',';
    first = false;
    out += name;
    out += "=\"";
    append_label_value(out, value);
    out += '"';
  }
  if (!le.empty()) {
    if (!first) out += ',';
    out += "le=\"";
    out += le;
    out += '"';
  }
  out += '}';
}

}  // namespace

void MetricsText::family(std::string_view name, std::string_view type, std::string_view help) {
  text_ += "# HELP ";
  text_ += name;
  text_ += ' ';
  // HELP texts escape only the backslash and the line feed.
  for (char c : help) {
    if (c == '\\') {
      text_ += "\\\\";
    } else if (c == '\n') {
      text_ += "\\n";
    } else {
      text_ += c;
    }
  }
  text_ += "\n# TYPE ";
  text_ += name;
  text_ += ' ';
  text_ += type;
  text_ += '\n';
}

void MetricsText::sample(std::string_view name, const MetricLabels& labels, double value) {
  text_ += name;
  append_labels(text_, labels);
  text_ += ' ';
  append_number(text_, value);
  text_ += '\n';
}

void MetricsText::histogram(std::string_view name, const MetricLabels& labels,
                            const LatencyHistogram::Counts& counts) {
  const std::string bucket = std::string(name) + "_bucket";
  int64_t cumulative = 0;
  for (std::size_t i = 0; i < counts.counts.size(); ++i) {
    // Each bucket includes those below it: counts 2, 3, 1 over two bounds give lines of 2, 5 and
    // 6.
    cumulative += counts.counts[i];
    // A count past the last bound has no upper limit and keeps this label.
    std::string le = "+Inf";
    if (i < LatencyHistogram::kBounds_s.size()) {
      le.clear();
      append_number(le, LatencyHistogram::kBounds_s[i]);
    }
    text_ += bucket;
    append_labels(text_, labels, le);
    text_ += ' ';
    append_number(text_, static_cast<double>(cumulative));
    text_ += '\n';
  }
  sample(std::string(name) + "_sum", labels, counts.sum_s);
  // The running total now covers all buckets, so _count equals the last bucket line.
  sample(std::string(name) + "_count", labels, static_cast<double>(cumulative));
}

}  // namespace quolva::web
