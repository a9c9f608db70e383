// Sweeps: each pair replayed alone at every point of a grid of its two decision
// settings, to see which would have done best over a recording.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "app/replay.h"
#include "base/result.h"
#include "engine/record_lines.h"

namespace quolva {

// The swept values of each setting; an empty list keeps each pair's own value.
struct SweepGrid {
  std::vector<float> profit_pct = {};  // the pair's min_profit_pct
  std::vector<float> noise_pct = {};   // the pair's noise_pct
};

bool operator==(const SweepGrid& a, const SweepGrid& b);

// One swept setting's values: a number alone, or FROM:TO:STEP for FROM, FROM+STEP,
// ... up to TO. Fails, with a text naming the range, on a malformed or backwards
// range, a negative value, a step that is not positive or more than about 1000 points.
Result<std::vector<float>> sweep_range(const std::string& range);

// Reads "profit=FROM:TO:STEP,noise=FROM:TO:STEP" (either part may be left out); a
// range gives FROM, FROM+STEP, ... up to TO. Fails, with a text naming the bad part,
// on an unknown name, a malformed or backwards range, a step that is not positive or
// a range of more than about 1000 points.
Result<SweepGrid> parse_sweep(const std::string& text);

// One replay of one pair at one point of the grid.
struct SweepPoint {
  size_t point = 0;  // its place in the grid's order (see grid_points)
  size_t pair = 0;   // the pair's position in the setup's pair list
  float profit_pct = 0;
  float noise_pct = 0;
  PairOutcome outcome;  // left empty if the replay could not run
};

// Every point of `grid` for `pairs`, outcomes empty, in the grid's order: pair by
// pair in the list's order, then by profit, then by noise. The order is fixed by its
// inputs alone, which is what lets separate processes share one grid out.
std::vector<SweepPoint> grid_points(const std::vector<PairConfig>& pairs, const SweepGrid& grid);

// How a sweep runs: on how many worker threads, and who hears of each point done.
struct SweepRun {
  unsigned threads = 1;
  // Called on a worker thread after each point, with the point's own number of
  // events (its pair's); calls may come from several threads at once.
  std::function<void(int64_t point_events)> on_point;
};

// Replays each of `points` alone, its pair on its own events at its settings, spread
// over the run's worker threads, and fills in its outcome; blocks until all are done.
void replay_points(const ReplaySetup& setup, const std::vector<RecordedEvent>& events,
                   std::vector<SweepPoint>& points, const SweepRun& run);

// Orders points as a sweep shows them: grouped by pair in the pair list's order, each
// pair's best profit first, equal profits in the grid's order.
void rank_points(std::vector<SweepPoint>& points);

// The whole sweep: every point of `grid` replayed, ranked.
std::vector<SweepPoint> sweep(const ReplaySetup& setup, const std::vector<RecordedEvent>& events,
                              const SweepGrid& grid, const SweepRun& run);

// One of N equal shares of a grid, for running a sweep as N separate processes. The
// index is 0-based, as a Kubernetes Indexed Job's JOB_COMPLETION_INDEX and a Slurm
// array from 0 give it.
struct Shard {
  size_t index = 0;
  size_t count = 1;
};

// Reads "K/N" with 0 <= K < N; fails with a text that says so.
Result<Shard> parse_shard(const std::string& text);

// Whether the grid's point number `point` is `shard`'s. Points are dealt out in turn
// (point i to shard i mod N) rather than in blocks: a pair's points cost alike but
// pairs do not, so dealing spreads every pair over all shards and the shards end at
// about the same time. Every point is in exactly one shard.
bool in_shard(size_t point, const Shard& shard);

}  // namespace quolva
