// The `quolva replay` command line.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace quolva {

// `quolva replay --pairs FILE --depth FILE... [--balances ASSET=AMOUNT,...]
// [--fee PCT] [--exchange-info FILE] [--report FILE.html]
// [--sweep profit=FROM:TO:STEP,noise=FROM:TO:STEP]`:
// prints each simulated order as the order log would, then the table of outcomes.
// With --sweep it instead replays each pair alone at every point of the grid, on all
// cores, and prints each pair's points best profit first. Returns the exit status: 0;
// 1 when the report cannot be written; 2 for bad arguments or unreadable files. The
// reason of a failure goes to `err`.
int run_replay_command(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace quolva
