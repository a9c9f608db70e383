/*
 * Expands the sweep text into a numbered list of points, replays them on worker threads and ranks
 * them. sweep() runs the three steps in order: grid_points, replay_points, rank_points. They are
 * separate so that a process can replay only the points in_shard gives it. A point's number ties
 * them together: it is given once, in grid order, then decides the shard and breaks ties in the
 * ranking.
 */
#include "app/replay_sweep.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <sstream>
#include <string_view>

#include "app/worker_pool.h"

namespace quolva {

Result<std::vector<float>> sweep_range(const std::string& range) {
  float from = 0, to = 0, step = 0;
  char tail = 0;
  if (range.find(':') == std::string::npos) {
    // The %c catches trailing text: "1.5x" converts two items instead of one. The negated
    // comparison also refuses NaN.
    if (std::sscanf(range.c_str(), "%f%c", &from, &tail) != 1 || !(from >= 0) || from > 1e9f)
      return Error{"bad value \"" + range + "\": expected a number such as 1.5, or FROM:TO:STEP such as 0.5:3:0.25"};
    return std::vector<float>{from};
  }
  if (std::sscanf(range.c_str(), "%f:%f:%f%c", &from, &to, &step, &tail) != 3 || step <= 0 || to < from ||
      from < 0 || (to - from) / step > 1000)
    return Error{"bad range \"" + range + "\": expected FROM:TO:STEP, as 0.5:3:0.25"};
  std::vector<float> values;
  for (int i = 0;; ++i) {
    // Multiplied out from `from` each time, so rounding errors do not add up over the steps.
    const float value = from + step * static_cast<float>(i);
    // The slack of a thousandth of a step keeps the end value when rounding puts it slightly above
    // `to`. 0.5:3:0.25 gives 11 values, 0.5 to 3; the next, 3.25, exceeds 3.00025.
    if (value > to + step * 1e-3f) break;
    values.push_back(value);
  }
  return values;
}

Result<SweepGrid> parse_sweep(const std::string& text) {
  SweepGrid grid;
  std::istringstream parts(text);
  for (std::string part; std::getline(parts, part, ',');) {
    const size_t equals = part.find('=');
    const std::string name = part.substr(0, equals);
    if (equals == std::string::npos || (name != "profit" && name != "noise"))
      return Error{"bad sweep \"" + part + "\": expected profit=FROM:TO:STEP or noise=FROM:TO:STEP"};
    auto values = sweep_range(part.substr(equals + 1));
    if (!values.ok()) return values.error();
    (name == "profit" ? grid.profit_pct : grid.noise_pct) = std::move(values).value();
  }
  // Empty text has no parts, so it gets past the loop and is refused here.
  if (grid.profit_pct.empty() && grid.noise_pct.empty()) return Error{"--sweep names no setting"};
  return grid;
}

bool operator==(const SweepGrid& a, const SweepGrid& b) {
  return a.profit_pct == b.profit_pct && a.noise_pct == b.noise_pct;
}

std::vector<SweepPoint> grid_points(const std::vector<PairConfig>& pairs, const SweepGrid& grid) {
  std::vector<SweepPoint> points;
  for (size_t p = 0; p < pairs.size(); ++p) {
    const auto profits = grid.profit_pct.empty() ? std::vector<float>{pairs[p].min_profit_pct} : grid.profit_pct;
    const auto noises = grid.noise_pct.empty() ? std::vector<float>{pairs[p].noise_pct} : grid.noise_pct;
    // The size before the push is the new point's number. With 3 profits and 2 noises, the second
    // pair's first profit and second noise give point 6 + 0 + 1 = 7.
    for (float profit : profits)
      for (float noise : noises) points.push_back({points.size(), p, profit, noise, {}});
  }
  return points;
}

void replay_points(const ReplaySetup& setup, const std::vector<RecordedEvent>& events,
                   std::vector<SweepPoint>& points, const SweepRun& run) {
  std::vector<std::vector<RecordedEvent>> pair_events;
  // Split once per pair, then only read by the workers, so points of one pair share a list.
  for (const PairConfig& pair : setup.pairs) pair_events.push_back(events_of_pair(pair, events));

  // Every point is written by one worker only, and read after all are joined.
  run_on_workers(points.size(), run.threads, [&](size_t i) {
    SweepPoint& point = points[i];
    // Each point changes its own copy of the setup, as the original is shared between threads.
    ReplaySetup one = setup;
    one.pairs = {setup.pairs[point.pair]};
    one.pairs[0].min_profit_pct = point.profit_pct;
    one.pairs[0].noise_pct = point.noise_pct;
    auto outcome = replay_events(one, pair_events[point.pair], nullptr);
    if (outcome.ok()) point.outcome = outcome.value().front();
    // Called for a failed replay too, so progress still reaches the full total.
    if (run.on_point) run.on_point(static_cast<int64_t>(pair_events[point.pair].size()));
  });
}

void rank_points(std::vector<SweepPoint>& points) {
  std::sort(points.begin(), points.end(), [](const SweepPoint& a, const SweepPoint& b) {
    if (a.pair != b.pair) return a.pair < b.pair;
    if (a.outcome.profit != b.outcome.profit) return a.outcome.profit > b.outcome.profit;
    // std::sort does not keep the order of equals, so the tie is settled explicitly.
    return a.point < b.point;
  });
}

std::vector<SweepPoint> sweep(const ReplaySetup& setup, const std::vector<RecordedEvent>& events,
                              const SweepGrid& grid, const SweepRun& run) {
  std::vector<SweepPoint> points = grid_points(setup.pairs, grid);
  replay_points(setup, events, points, run);
  rank_points(points);
  return points;
}

Result<Shard> parse_shard(const std::string& text) {
  const Error bad{"--shard needs K/N with 0 <= K < N (K counts from 0, as JOB_COMPLETION_INDEX), not \"" + text +
                  "\""};
  const size_t slash = text.find('/');
  if (slash == std::string::npos) return bad;
  auto number = [](std::string_view digits, size_t& value) {
    const char* end = digits.data() + digits.size();
    // Leaves only plain digits, so signs and spaces are refused; from_chars then catches a number
    // too large for size_t.
    if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return false;
    const auto read = std::from_chars(digits.data(), end, value);
    return read.ec == std::errc() && read.ptr == end;
  };
  Shard shard;
  const std::string_view all(text);
  if (!number(all.substr(0, slash), shard.index) || !number(all.substr(slash + 1), shard.count) ||
      shard.count == 0 || shard.index >= shard.count)
    return bad;
  return shard;
}

// Needs a count above 0, which parse_shard ensures for what it returns.
bool in_shard(size_t point, const Shard& shard) { return point % shard.count == shard.index; }

}  // namespace quolva
