// The replay's HTML report.
#pragma once

#include <string>
#include <vector>

#include "app/replay.h"
#include "base/result.h"

namespace quolva {

// Writes (atomically) a self-contained HTML page with one inline SVG chart per pair:
// best bid and ask, trailing extreme, noise band, and the filled orders. Times are in
// the order log's form. Fails with the file's error.
Status write_replay_report(const std::string& path, const std::vector<PairOutcome>& outcomes);

}  // namespace quolva
