/*
 * Drives the market from two timers on one io_context. Each handler does its work and then arms
 * its timer again, so a loop's runs never overlap and the work's duration adds to the interval.
 */
#include "market_clock.h"

#include <chrono>

namespace sandbox {

namespace {

// How late an open order may fill after its time; small against order_open_ms.
constexpr auto kFillCheckInterval = std::chrono::milliseconds(10);

}  // namespace

MarketClock::MarketClock(boost::asio::io_context& ioc, Market& market, StreamServer& streams,
                         ServerClock& clock)
    : market_(market), streams_(streams), clock_(clock), tick_timer_(ioc), fill_timer_(ioc) {}

void MarketClock::start() {
  schedule_tick();
  // Without a waiting time no order gets a due time, so the fill loop would find nothing to do.
  if (market_.scenario().order_open_ms > 0) schedule_fills();
}

void MarketClock::schedule_tick() {
  tick_timer_.expires_after(std::chrono::milliseconds(market_.scenario().tick_ms));
  tick_timer_.async_wait([this](boost::system::error_code ec) {
    // A cancelled wait ends the loop here, before the market is touched.
    if (ec) return;
    for (const DepthUpdate& update : market_.tick()) streams_.publish(update);
    schedule_tick();
  });
}

void MarketClock::schedule_fills() {
  fill_timer_.expires_after(kFillCheckInterval);
  fill_timer_.async_wait([this](boost::system::error_code ec) {
    if (ec) return;
    market_.fill_due_orders(clock_.now_ms());
    schedule_fills();
  });
}

}  // namespace sandbox
