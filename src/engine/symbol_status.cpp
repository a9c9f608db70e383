#include "engine/symbol_status.h"

#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/market_data.h"
#include "engine/trader.h"

namespace quolva {

namespace {

constexpr int kFilterFailure = -1013;  // "Filter failure: LOT_SIZE", ...
constexpr int kInvalidSymbol = -1121;  // unknown or delisted symbol
// Also the code of "Market is closed." and "This order type is not possible in this
// trading phase.": a symbol that is not trading. Its other messages (the balance, a
// duplicate id) say nothing of the symbol.
constexpr int kOrderRejected = -2010;

}  // namespace

std::string halted_text(const std::string& symbol, const std::string& status) {
  return symbol + ": the exchange has halted trading (" + status + "); waiting for it to resume";
}

std::string resumed_text(const std::string& symbol) {
  return symbol + ": the exchange trades it again; orders resume";
}

bool names_symbol_or_filter(const Error& error) {
  if (error.code == kFilterFailure || error.code == kInvalidSymbol) return true;
  const std::string_view text = error.text;
  return error.code == kOrderRejected &&
         (text.find("Market is closed") != std::string_view::npos ||
          text.find("trading phase") != std::string_view::npos);
}

bool Trader::take_exchange_info(std::shared_ptr<const exchange::ExchangeInfo> info) {
  std::vector<MarketData> before;
  std::vector<std::string> statuses_before;
  for (PairState& p : state_.pairs_) {
    before.push_back(p.market_data);
    statuses_before.push_back(p.exchange_status);
    // Listed at the last read and absent now: delisted, which no later read of an
    // information that still lacks it turns into "not listed".
    if (state_.exchange_info_ && lists(*state_.exchange_info_, p.symbol()) && !lists(*info, p.symbol()))
      p.market_data = MarketData::kDelisted;
  }
  state_.exchange_info_ = std::move(info);
  apply_market_rules();
  report_market_data(before, /*changes_only=*/true);
  report_symbol_statuses(statuses_before);
  for (size_t at = 0; at < state_.pairs_.size(); ++at) {
    if ((before[at] == MarketData::kFollowed) != !state_.pairs_[at].left_out()) return true;
  }
  return false;
}

void Trader::report_symbol_statuses(const std::vector<std::string>& before) {
  std::map<std::string, bool> trading;
  for (size_t at = 0; at < state_.pairs_.size(); ++at) {
    PairState& p = state_.pairs_[at];
    const int i = static_cast<int>(at);
    const std::string symbol = p.symbol();
    trading[symbol] = !p.left_out() && !p.halted();
    if (p.left_out()) continue;
    const std::string was = at < before.size() ? before[at] : std::string();
    if (p.halted() && p.exchange_status != was) {
      const std::string why = halted_text(symbol, p.exchange_status);
      log_.error(why);
      state_.set_pair_line(i, LineLevel::kError, why);
    } else if (!p.halted() && !was.empty() && was != "TRADING") {
      const std::string back = resumed_text(symbol);
      log_.info(back);
      if (p.error_text == halted_text(symbol, was)) {
        p.error_line.clear();
        p.error_text.clear();
      }
      state_.set_pair_line(i, LineLevel::kInfo, back);
    }
  }
  state_.vitals().set_symbols_trading(std::move(trading));
}

bool Trader::exchange_takes_orders(int i, Side side, OrderOrigin origin) {
  const PairState& p = state_.pairs_[static_cast<size_t>(i)];
  if (!p.halted()) return true;
  const std::string why = halted_text(p.symbol(), p.exchange_status);
  log_.diag(p.symbol(), std::string(order_side_word(side)), "ORDER: not sent:", why);
  // The operator asked for this order (before the halt was known): the refusal is news
  // to them.
  if (origin == OrderOrigin::kManual) state_.refuse_halted_manual_order(i);
  return false;
}

}  // namespace quolva
