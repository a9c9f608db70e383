/*
 * Decides for each pair whether it is followed, copies the exchange's order rules into it, and
 * refreshes balances and order sizes from the account. apply_market_rules works only on the
 * exchange information already held in state_, while refresh_balances makes a request and skips
 * the pairs left out.
 */
#include <algorithm>
#include <string_view>

#include "base/number_text.h"
#include "engine/market_data.h"
#include "engine/trader.h"

namespace quolva {

namespace {

const exchange::SymbolFilter* first_filter(const exchange::SymbolInfo& info, std::string_view type) {
  for (const auto& f : info.filters) {
    if (f.filter_type == type) return &f;
  }
  return nullptr;
}

}  // namespace

bool lists(const exchange::ExchangeInfo& info, const std::string& symbol) {
  return std::any_of(info.symbols.begin(), info.symbols.end(),
                     [&](const exchange::SymbolInfo& listed) { return listed.symbol == symbol; });
}

// kDelisted is only carried forward here, not introduced: a followed pair that is absent from
// `info` becomes kNotListed. Being listed again clears either state.
MarketData market_data_of(const std::string& symbol, const exchange::ExchangeInfo& info, MarketData before) {
  if (lists(info, symbol)) return MarketData::kFollowed;
  return before == MarketData::kDelisted ? MarketData::kDelisted : MarketData::kNotListed;
}

std::string left_out_text(const std::string& symbol, MarketData state) {
  switch (state) {
    case MarketData::kFollowed: break;
    case MarketData::kNotListed: return symbol + " is not listed by the exchange; left out of market data";
    case MarketData::kDelisted: return symbol + " is no longer listed by the exchange";
  }
  return {};
}

void Trader::apply_market_rules() {
  if (!state_.exchange_info_) return;
  for (auto& p : state_.pairs_) {
    const std::string symbol = p.symbol();
    p.market_data = market_data_of(symbol, *state_.exchange_info_, p.market_data);
    // A pair that is not listed matches nothing here and keeps its last status, places and limits.
    for (const auto& info : state_.exchange_info_->symbols) {
      if (info.symbol != symbol) continue;
      p.exchange_status = info.status;
      p.places = info.places;
      if (const auto* lot = first_filter(info, exchange::kLotSizeFilter)) {
        // The places of the minimum quantity, not of the step size: that is how the
        // exchange states the precision it accepts for market orders.
        p.qty_decimals = decimal_places(lot->get("minQty"));
      }
      const auto* notional = first_filter(info, exchange::kNotionalFilter);
      if (notional == nullptr) notional = first_filter(info, exchange::kMinNotionalFilter);
      // A missing filter leaves the earlier minimum in place, but a filter whose text does not
      // parse sets it to 0.
      if (notional != nullptr) p.min_notional = parse_float32(notional->get("minNotional")).value_or(0.0f);
    }
  }
}

Status Trader::refresh_balances() {
  // The mutex is released during the request, so the state may change meanwhile: take no reference
  // into state_ before this line for use after it.
  auto account = state_.mutex().run_unlocked([&] { return client_.account(); });
  if (!account.ok()) {
    if (state_.failed_balance_requests_.failed()) state_.set_global_line(LineLevel::kError, "Get balances error !");
    return Error{"balance request failed: " + account.error().text, 1};
  }
  state_.failed_balance_requests_.reset();

  const auto& balances = account.value().balances;
  for (size_t at = 0; at < state_.pairs_.size(); ++at) {
    PairState& p = state_.pairs_[at];
    // Without this skip, a left-out pair whose assets the account does not list would end the
    // refresh with code 2 and keep later pairs from being updated.
    if (p.left_out()) continue;
    // Copied because the loop overwrites both; the comparison below is between texts, so "1.0" and
    // "1.00" would count as a change.
    const std::string base_before = p.base_free;
    const std::string quote_before = p.quote_free;
    int matches = 0;
    for (const auto& b : balances) {
      // Separate tests: a BNB pair counts the BNB balance twice.
      if (b.asset == p.base_asset) {
        p.base_free = b.free;
        ++matches;
      }
      if (b.asset == p.quote_asset) {
        p.quote_free = b.free;
        ++matches;
      }
      if (b.asset == "BNB") {
        state_.bnb_free_ = b.free;
        ++matches;
      }
      if (matches == 3) break;
    }
    // Returning here leaves earlier pairs refreshed, while this pair's order sizes and everything
    // of the later pairs stay as they were.
    if (matches < 3) return Error{"the account lists no " + p.base_asset + ", " + p.quote_asset + " or BNB balance", 2};
    p.update_order_sizes();
    // A balance that moved may have ended what the exchange refused the pair's orders for.
    if (p.base_free != base_before || p.quote_free != quote_before) {
      end_refusal_wait(static_cast<int>(at), "a balance change");
    }
  }
  return ok_status();
}

}  // namespace quolva
