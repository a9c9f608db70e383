// The trading step: what one depth event does to its pair.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "exchange/client.h"

namespace quolva {

inline constexpr const char* kRunMarkerPath = ".prgrunok";  // run marker for the launcher

extern int64_t counted_events;        // guarded by state_mutex: events that reached the periodic actions
extern std::atomic<bool> run_marker_written;  // the run marker has been written by this process

// on_depth_event_step: handles one depth event: stores the best ask and bid, runs the
// periodic actions (balances every 60 counted events, server time every 3600, log
// trimming every 18000, the order-size check every 30th), serves Buynow/Sellnow,
// then runs the side decision or, while an order is awaited, the order-wait step.
// Runs on the stream's reading task. `lock` holds state_mutex on entry and on
// return; it is released while the exchange or the log files are waited on.
void on_depth_event_step(std::unique_lock<std::mutex>& lock, const exchange::DepthEvent& event);

}  // namespace quolva
