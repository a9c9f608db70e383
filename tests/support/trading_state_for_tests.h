// Tests and benchmarks reach the trading state's members through this: they set a
// state up as a pass would leave it and look at what a step did to it. The program
// changes the state only through TradingState's operations and the trading step.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/trading_state.h"

namespace quolva {

struct TradingStateForTests {
  // The members, by their own names. The tests run the engine on one thread, or take
  // the state's lock where they do not.
  struct Members {
    std::vector<PairConfig>& stored_pairs;
    std::vector<PairConfig>& pairs_in_force;
    std::vector<PairState>& pairs;
    std::shared_ptr<const exchange::ExchangeInfo>& exchange_info;
    std::string& global_info_line;
    std::string& global_error_line;
    std::string& bnb_free;
    FailureRun& failed_balance_requests;
    FailureRun& failed_stream_opens;
    FailureRun& stream_error_reports;
    int64_t& change_count;
    int64_t& counted_events;
    PriceHistory& price_history;
    PairListRevisions& revisions;
  };

  static Members of(TradingState& s) NO_THREAD_SAFETY_ANALYSIS {
    return Members{s.stored_pairs_,     s.pairs_in_force_,          s.pairs_,
                   s.exchange_info_,    s.global_info_line_,        s.global_error_line_,
                   s.bnb_free_,         s.failed_balance_requests_, s.failed_stream_opens_,
                   s.stream_error_reports_, s.change_count_,        s.counted_events_,
                   s.price_history_,    s.revisions_};
  }
};

// The members of `state`, as TradingStateForTests::of gives them.
inline TradingStateForTests::Members inside(TradingState& state) { return TradingStateForTests::of(state); }

}  // namespace quolva
