// Sweep shards: one sweep run as N separate processes (on machines that share the
// recordings), each replaying its share of the grid and writing the rows to a file,
// and the N files merged into the table one process over the whole grid prints.
//
// A shard file is one compact JSON object; amounts are integers in units of 1e-8:
//
//   {"quolva_sweep_shard":1,
//    "shard":{"index":K,"count":N},
//    "sweep":{"grid":"profit=0.5:3:0.25","pairs":[<rows as config/exchange.cfg has them>],
//             "fee":<units>,"balances":{"BTC":<units>,...},"events":<count>,
//             "recordings":"<digest of the events>","exchange_info":"<digest>"},
//    "rows":[{"point":<place in the grid>,"pair":<position in "pairs">,"profit_pct":1,
//             "noise_pct":0.5,"symbol":"BTCUSDT",...every figure of the replay...},...]}
//
// "sweep" says what was swept over: shards merge only when it is the same in all.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "app/replay.h"
#include "app/replay_sweep.h"
#include "base/result.h"
#include "engine/record_lines.h"
#include "engine/pair_list.h"

namespace quolva {

// What a sweep ran on: everything its figures depend on.
struct SweepInputs {
  std::string grid;  // the --sweep text
  std::vector<PairConfig> pairs;
  int64_t fee_rate = 0;                     // units, 100000 = 0.1 %
  std::map<std::string, int64_t> balances;  // units per asset
  int64_t events = 0;                       // recorded events replayed
  std::string recordings_digest;            // of the events in replay order
  std::string exchange_info_digest;
};

// The inputs of a sweep over `grid_text` (as given to --sweep) with `setup` on `events`.
SweepInputs sweep_inputs(const std::string& grid_text, const ReplaySetup& setup,
                         const std::vector<RecordedEvent>& events);

// Writes `shard`'s file (replaced atomically) with `mode`: `points` are the shard's
// points with their outcomes. Fails with the file's error.
Status write_shard_file(const std::string& path, const SweepInputs& inputs, const Shard& shard,
                        const std::vector<SweepPoint>& points, mode_t mode);

struct MergedSweep {
  SweepInputs inputs;
  std::vector<SweepPoint> points;  // every point of the grid with its outcome, ranked
};

// Reads the files of all N shards of one sweep (in any order) and returns the points
// of the whole grid, ranked as one sweep ranks them. Fails, with a text naming the
// file, for a file that cannot be read or is not a shard file, a shard of another
// sweep (other grid, pairs, recordings, exchange information, fee, balances or number
// of shards) and a shard given twice; and, naming the shards, when shards are missing.
Result<MergedSweep> merge_shard_files(const std::vector<std::string>& paths);

}  // namespace quolva
