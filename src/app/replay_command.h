// The `quolva replay` command line.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace quolva {

// `quolva replay --pairs FILE --depth FILE... [--balances ASSET=AMOUNT,...]
// [--fee PCT] [--exchange-info FILE] [--report FILE.html]
// [--sweep profit=FROM:TO:STEP,noise=FROM:TO:STEP [--shard K/N --out FILE.json]]`:
// prints each simulated order as the order log would, then the table of outcomes.
// With --sweep it instead replays each pair alone at every point of the grid, on all
// cores, and prints each pair's points best profit first. With --shard as well it
// replays only the K-th (from 0) of N shares of the grid and writes the rows to the
// --out file; `quolva replay --merge FILE...` reads the N files and prints what the
// sweep over the whole grid prints. `--help` prints the usage. Returns the exit
// status: 0; 1 when the report or the --out file cannot be written; 2 for bad
// arguments, unreadable files or shard files that do not make up one sweep. The
// reason of a failure goes to `err`.
int run_replay_command(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace quolva
