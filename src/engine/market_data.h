// Whether a pair gets market data, and if not, why: the one place that decides it.
// A pair left out has no stream subscription (one symbol the exchange refuses would
// keep the whole combined stream from opening), no balances, no armed order id and
// no orders; its dashboard lines and the status log say why. The decision is taken
// again from the exchange information at every pass, so a pair that comes back joins
// at the next one.
#pragma once

#include <cstdint>
#include <string>

#include "exchange/client.h"

namespace quolva {

enum class MarketData : int32_t {
  kFollowed,   // subscribed to the depth stream and traded
  kNotListed,  // the exchange information does not list its symbol
};

// What pair `symbol` gets, by the exchange information `info`.
MarketData market_data_of(const std::string& symbol, const exchange::ExchangeInfo& info);

// What the pair's row and the status log say of a pair left out: "DOGEUSDT is not
// listed by the exchange; left out of market data". Empty for a followed pair.
std::string left_out_text(const std::string& symbol, MarketData state);

}  // namespace quolva
