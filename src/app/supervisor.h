// The supervisor loop: passes over the pair list and the depth stream connection.
#pragma once

#include <chrono>
#include <vector>

#include "engine/pair_state.h"
#include "app/exchange_cfg.h"

namespace quolva {

// Runs passes for ever on the main thread. Each pass re-reads config/exchange.cfg,
// rebuilds pairs carrying over the state of pairs still listed, refreshes market
// rules and balances, and keeps one combined depth stream open for all pairs,
// reconnecting 5 s after a failure. A stop request ends the pass. Ends the process
// with status 1 when config/exchange.cfg cannot be read at the start of a pass.
[[noreturn]] void supervisor_loop();

// One pass: reload and rebuild, then keep the stream connected until a stop request
// ends the pass. supervisor_loop runs passes for ever; tests run one at a time.
void run_pass();

// A stop request: closes the current stream so that the supervisor starts a new
// pass. Waits only for the connection's watcher to take the request; when no
// connection is open it returns at once and the supervisor's pause or wait ends in a
// new pass. Any thread except the stream's own; the caller must not hold state_mutex.
void request_stop();

// One pass's new state list: row i of `rows` becomes record i, carrying over the
// trading state of the first record of `old` with the same upper-cased currencies.
std::vector<PairState> rebuild_pair_states(const std::vector<PairConfig>& rows,
                                    const std::vector<PairState>& old);

// How long the supervisor pauses before reconnecting (5 s); tests shorten it.
void set_reconnect_pause(std::chrono::milliseconds pause);

}  // namespace quolva
