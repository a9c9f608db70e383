// Sweeps: each pair replayed alone at every point of a grid of its two decision
// settings, to see which would have done best over a recording.
#pragma once

#include <string>
#include <vector>

#include "app/replay.h"
#include "base/result.h"
#include "engine/depth_recording.h"

namespace quolva {

// The swept values of each setting; an empty list keeps each pair's own value.
struct SweepGrid {
  std::vector<float> profit_pct = {};  // the pair's min_profit_pct
  std::vector<float> noise_pct = {};   // the pair's noise_pct
};

// Reads "profit=FROM:TO:STEP,noise=FROM:TO:STEP" (either part may be left out); a
// range gives FROM, FROM+STEP, ... up to TO. Fails, with a text naming the bad part,
// on an unknown name, a malformed or backwards range, a step that is not positive or
// a range of more than about 1000 points.
Result<SweepGrid> parse_sweep(const std::string& text);

// One replay of one pair at one point of the grid.
struct SweepPoint {
  size_t pair = 0;  // the pair's position in the setup's pair list
  float profit_pct = 0;
  float noise_pct = 0;
  PairOutcome outcome;  // left empty if the replay could not run
};

// Replays every pair of `setup` alone, on its own events, at every point of `grid`,
// spread over all cores; blocks until all are done. Returns the points grouped by
// pair in the pair list's order, each pair's best profit first.
std::vector<SweepPoint> sweep(const ReplaySetup& setup, const std::vector<RecordedEvent>& events,
                              const SweepGrid& grid);

}  // namespace quolva
