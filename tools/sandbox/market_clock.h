// The market's heartbeat: every tick_ms one walk (or replay) step, published on
// the stream; every few milliseconds the open orders whose time has come are filled.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "market.h"
#include "server_clock.h"
#include "stream_server.h"

namespace sandbox {

class MarketClock {
 public:
  // Runs on `ioc` (the stream server's thread); orders fill by `clock`.
  MarketClock(boost::asio::io_context& ioc, Market& market, StreamServer& streams,
              ServerClock& clock);
  void start();

 private:
  void schedule_tick();
  void schedule_fills();

  Market& market_;
  StreamServer& streams_;
  ServerClock& clock_;
  boost::asio::steady_timer tick_timer_;
  boost::asio::steady_timer fill_timer_;
};

}  // namespace sandbox
