// RecordingClient: the trader's exchange client in a daemon that records. Every call
// passes to the real client (or the paper account) and its answer, as it came, goes
// into the recording with the depth event the trading step was on, so that a replay
// can give the trading step the very answers it had: the balances, the order replies
// with their fills and fees, the order queries, the open orders, the trades.
//
// Of the balances only those of the listed pairs' assets and BNB are kept, and of the
// exchange information only the listed symbols (Recorder::set_interest): what the
// trading step reads of them.
//
// Thread-safe as the client it wraps; a call records after the answer came, on the
// caller's thread, without waiting on the disk.
#pragma once

#include "engine/recorder.h"
#include "exchange/client.h"

namespace quolva {

class RecordingClient : public exchange::Client {
 public:
  RecordingClient(exchange::Client& inner, Recorder& recorder) : inner_(inner), recorder_(recorder) {}

  Result<exchange::AccountInfo> account() override;
  Result<exchange::ExchangeInfo> exchange_info() override;
  Result<exchange::OrderReply> new_market_order(const std::string& symbol, Side side,
                                                const std::string& quantity,
                                                const std::string& client_order_id) override;
  Result<exchange::Order> query_order(const std::string& symbol, const std::string& client_order_id) override;
  Result<std::vector<exchange::TradeFill>> my_trades(const std::string& symbol, int64_t order_id) override;
  Result<std::vector<exchange::Order>> open_orders(const std::string& symbol) override;
  // Not recorded: the trader never cancels, and the time offset changes no decision.
  Status cancel_order(const std::string& symbol, int64_t order_id) override {
    return inner_.cancel_order(symbol, order_id);
  }
  Status sync_server_time() override { return inner_.sync_server_time(); }
  Result<exchange::ApiRestrictions> api_restrictions() override { return inner_.api_restrictions(); }
  const exchange::RestFigures* rest_figures() const override { return inner_.rest_figures(); }
  Result<std::shared_ptr<exchange::DepthStream>> open_depth_stream(const exchange::Subscriptions& subscriptions,
                                                                   exchange::EventHandler on_event,
                                                                   exchange::ErrorHandler on_error) override {
    return inner_.open_depth_stream(subscriptions, std::move(on_event), std::move(on_error));
  }

 private:
  exchange::Client& inner_;
  Recorder& recorder_;
};

}  // namespace quolva
