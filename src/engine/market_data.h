// Whether a pair gets market data, and if not, why: the one place that decides it.
// A pair left out has no stream subscription (one symbol the exchange refuses would
// keep the whole combined stream from opening), no balances, no armed order id and
// no orders; its dashboard lines and the status log say why. The decision is taken
// again from the exchange information at every pass and at every refresh of it; a
// change in which pairs are followed starts a new pass, so a pair that comes back
// joins the stream then. A pair whose symbol the exchange listed at the last read of
// its information and no longer lists is delisted: left out the same way, with its
// own words, until the exchange lists it again.
#pragma once

#include <cstdint>
#include <string>

#include "exchange/client.h"

namespace quolva {

enum class MarketData : int32_t {
  kFollowed,   // subscribed to the depth stream and traded
  kNotListed,  // the exchange information does not list its symbol
  kDelisted,   // listed at the last read of the exchange information, absent since
};

// What pair `symbol` gets, by the exchange information `info`; `before` is what it got
// until now: a delisted pair stays delisted while the exchange does not list it.
MarketData market_data_of(const std::string& symbol, const exchange::ExchangeInfo& info, MarketData before);

// True when `info` lists `symbol`.
bool lists(const exchange::ExchangeInfo& info, const std::string& symbol);

// What the pair's row and the status log say of a pair left out: "DOGEUSDT is not
// listed by the exchange; left out of market data", or "BTCUSDT is no longer listed
// by the exchange" for a delisted one. Empty for a followed pair.
std::string left_out_text(const std::string& symbol, MarketData state);

}  // namespace quolva
