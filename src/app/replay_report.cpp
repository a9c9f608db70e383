/*
 * Builds the whole page as one string in memory and passes it to replace_file_atomically only at
 * the end. Each outcome becomes a heading, its order counts and the SVG that chart() draws from
 * its points and fills. chart() goes over the data twice: first to find the lowest and highest
 * price, then to draw, with every position passing through the same two closures, x for time and y
 * for price. Both divide by a range, so a range of zero is widened before they are used.
 */
#include "app/replay_report.h"

#include <algorithm>
#include <cstdio>
#include <limits>

#include "base/files.h"
#include "base/html.h"
#include "base/log.h"

namespace quolva {

namespace {

// In SVG pixels: the margins leave a plot area 860 wide (960 - 80 - 20) and 270 high (320 - 20 -
// 30).
constexpr double kWidth = 960, kHeight = 320, kLeft = 80, kRight = 20, kTop = 20, kBottom = 30;

std::string number(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f", value);
  return text;
}

std::string chart(const PairOutcome& o) {
  if (o.chart.empty()) return "<p>No events for this pair.</p>\n";
  double low = std::numeric_limits<double>::max(), high = std::numeric_limits<double>::lowest();
  // Values of 0 or less are gaps, not prices; counting them would stretch the scale down to zero
  // and flatten the lines.
  for (const ChartPoint& p : o.chart)
    for (float v : {p.bid, p.ask, p.extreme, p.band})
      if (v > 0) low = std::min(low, double(v)), high = std::max(high, double(v));
  for (const ChartOrder& f : o.fills) low = std::min(low, f.price), high = std::max(high, f.price);
  // With one flat price of 100 the range becomes 100 to 101, and the line lies on the bottom edge,
  // at y = 20 + 270 * 1 / 1 = 290.
  if (high <= low) high = low + 1;
  const int64_t start = o.chart.front().time_ms;
  // The points are taken to be in time order. A single point, or several at one time, gives a span
  // of 1 ms instead of a division by zero.
  const int64_t span = std::max<int64_t>(1, o.chart.back().time_ms - start);
  auto x = [&](int64_t t) { return kLeft + (kWidth - kLeft - kRight) * double(t - start) / double(span); };
  // SVG's y grows downwards, hence high - v: the highest price lands at 20 and the lowest at 290.
  auto y = [&](double v) { return kTop + (kHeight - kTop - kBottom) * (high - v) / (high - low); };
  // One polyline per series; a gap (value 0) starts a new one.
  auto series = [&](float ChartPoint::*member, const char* colour, const char* dash) {
    std::string svg, points;
    // Does nothing on an empty run, so several gaps in a row add no empty polylines.
    auto flush = [&] {
      if (!points.empty())
        svg += std::string("<polyline fill=\"none\" stroke=\"") + colour + "\" stroke-width=\"1.2\"" +
               (dash ? std::string(" stroke-dasharray=\"") + dash + "\"" : "") + " points=\"" + points + "\"/>\n";
      points.clear();
    };
    for (const ChartPoint& p : o.chart) {
      if (p.*member <= 0) {
        flush();
        continue;
      }
      points += number(x(p.time_ms)) + "," + number(y(p.*member)) + " ";
    }
    // The last run has no gap after it to close it.
    flush();
    return svg;
  };
  std::string svg = "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + number(kWidth) + "\" height=\"" +
                    number(kHeight) + "\">\n";
  svg += "<rect x=\"" + number(kLeft) + "\" y=\"" + number(kTop) + "\" width=\"" + number(kWidth - kLeft - kRight) +
         "\" height=\"" + number(kHeight - kTop - kBottom) + "\" fill=\"#fafafa\" stroke=\"#ccc\"/>\n";
  svg += series(&ChartPoint::bid, "#2a9d4b", nullptr);
  svg += series(&ChartPoint::ask, "#d9534f", nullptr);
  svg += series(&ChartPoint::extreme, "#337ab7", "4 3");
  svg += series(&ChartPoint::band, "#f0ad4e", "2 2");
  // Drawn after the series, because SVG paints in document order and the circles must lie on top
  // of the lines.
  for (const ChartOrder& f : o.fills) {
    svg += "<circle cx=\"" + number(x(f.time_ms)) + "\" cy=\"" + number(y(f.price)) + "\" r=\"5\" fill=\"" +
           (f.buy ? "#2a9d4b" : "#d9534f") + "\" stroke=\"#000\"><title>" + (f.buy ? "BUY " : "SELL ") +
           number(f.price) + " " + html_escape(timestamp_at(f.time_ms)) + "</title></circle>\n";
  }
  auto label = [&](double lx, double ly, const std::string& text, const char* anchor) {
    svg += "<text x=\"" + number(lx) + "\" y=\"" + number(ly) + "\" font-size=\"11\" text-anchor=\"" + anchor +
           "\">" + html_escape(text) + "</text>\n";
  };
  label(kLeft - 4, kTop + 10, number(high), "end");
  label(kLeft - 4, kHeight - kBottom, number(low), "end");
  label(kLeft, kHeight - 10, timestamp_at(start), "start");
  label(kWidth - kRight, kHeight - 10, timestamp_at(start + span), "end");
  return svg + "</svg>\n";
}

}  // namespace

Status write_replay_report(const std::string& path, const std::vector<PairOutcome>& outcomes) {
  std::string html =
      "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>Quolva replay</title>\n"
      "<style>body{font-family:sans-serif;margin:20px}h2{margin-bottom:4px}.k span{margin-right:16px}</style>\n"
      "</head><body>\n<h1>Replay (simulated, no order was sent)</h1>\n"
      "<p class=\"k\"><span style=\"color:#2a9d4b\">&#9644; best bid</span>"
      "<span style=\"color:#d9534f\">&#9644; best ask</span>"
      "<span style=\"color:#337ab7\">- - trailing extreme</span>"
      "<span style=\"color:#f0ad4e\">&middot;&middot; noise band</span>"
      "<span>&#9679; orders (green buy, red sell)</span></p>\n";
  for (const PairOutcome& o : outcomes) {
    html += "<h2>" + html_escape(o.symbol) + "</h2>\n<p>" + std::to_string(o.orders) + " orders (" +
            std::to_string(o.buys) + " buys, " + std::to_string(o.sells) + " sells)</p>\n" + chart(o);
    if (!o.waiting_for.empty()) html += "<p>At the end: " + html_escape(o.waiting_for) + "</p>\n";
  }
  html += "</body></html>\n";
  return replace_file_atomically(path, html);
}

}  // namespace quolva
