// RecordedExchange: the exchange of a replay that reproduces the daemon. Each call of
// the replay's trader is answered with what the exchange answered the daemon's trader
// at the same place of the recording (record_payloads.h Outcome): the balances, the
// order replies with their real fills and fees, the order queries, the open orders.
//
// The driver hands over, step by step, the outcomes the daemon's step recorded. A
// call takes the first outcome of its kind and key not taken yet in the step (an
// order by symbol and side, a query by the daemon's client order id of the order,
// open orders by symbol); a call the daemon did not make there gets the latest
// answer of its kind recorded before (the balances as last known, the order as last
// queried). An order the daemon did not place there fills whole at the event's best
// price without a fee, so the replay goes on as a market order would have; the
// driver counts it as a difference.
//
// One thread: the replay's.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "engine/record_payloads.h"
#include "exchange/client.h"

namespace quolva {

class RecordedExchange : public exchange::Client {
 public:
  // One outcome of the step and where the recording holds it.
  struct StepOutcome {
    int64_t seq = 0;
    Outcome outcome;
  };
  // An order the replay's trader sent: `recorded` when the daemon's was there to
  // answer it (its client order id then is the daemon's).
  struct SentOrder {
    std::string symbol;
    Side side = Side::kBuy;
    std::string quantity;
    bool recorded = false;
    std::string live_client_order_id;
    std::optional<Error> refusal;  // the exchange refused the daemon's order
  };

  // `catch_up(seq)` runs before an outcome recorded at `seq` is served, without the
  // trading state's lock: the driver applies the operator's actions recorded before
  // it. `on_order` hears of every order the trader sends.
  RecordedExchange(std::function<void(int64_t seq)> catch_up, std::function<void(const SentOrder&)> on_order)
      : catch_up_(std::move(catch_up)), on_order_(std::move(on_order)) {}

  // A step begins: its outcomes, and the depth event it is on (none for a pass).
  void begin_step(std::vector<StepOutcome> outcomes, const exchange::DepthEvent* event);
  // The step ended: every outcome it recorded becomes the latest of its kind.
  void end_step();

  Result<exchange::AccountInfo> account() override;
  Result<exchange::ExchangeInfo> exchange_info() override;
  Result<exchange::OrderReply> new_market_order(const std::string& symbol, Side side,
                                                const std::string& quantity,
                                                const std::string& client_order_id) override;
  Result<exchange::Order> query_order(const std::string& symbol, const std::string& client_order_id) override;
  Result<std::vector<exchange::TradeFill>> my_trades(const std::string& symbol, int64_t order_id) override;
  Result<std::vector<exchange::Order>> open_orders(const std::string& symbol) override;
  Status cancel_order(const std::string& symbol, int64_t order_id) override;
  Status sync_server_time() override { return ok_status(); }
  Result<std::shared_ptr<exchange::DepthStream>> open_depth_stream(const exchange::Subscriptions&,
                                                                   exchange::EventHandler,
                                                                   exchange::ErrorHandler) override {
    return Error{"a replay has no live stream"};
  }

 private:
  // The step's first outcome of `key` not taken yet, else the latest recorded before.
  std::optional<Outcome> answer(const std::string& key);
  // An order the daemon did not place here, filled whole at the event's best price.
  exchange::OrderReply fill_unrecorded(const std::string& symbol, Side side, const std::string& quantity,
                                       const std::string& client_order_id);

  const std::function<void(int64_t)> catch_up_;
  const std::function<void(const SentOrder&)> on_order_;
  std::vector<StepOutcome> step_;
  std::vector<bool> taken_;
  std::optional<exchange::DepthEvent> event_;
  std::map<std::string, Outcome> latest_;                 // by key
  std::map<std::string, std::string> live_ids_;           // the replay's client order id to the daemon's
  std::map<std::string, exchange::OrderReply> replies_;   // the daemon's client order id to its order's reply
  std::map<std::string, exchange::Order> unrecorded_;  // orders filled here, by client order id
  std::map<int64_t, std::vector<exchange::TradeFill>> unrecorded_trades_;  // their trades, by order id
  int64_t next_unrecorded_id_ = 900000000000000000;
};

}  // namespace quolva
