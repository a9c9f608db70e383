/*
 * Implements the Client interface over the network: REST calls go to one RestApi member, and depth
 * streams are opened from the stored configuration. Replies and errors are returned as the callee
 * gave them, with no retry or translation at this level. The client keeps no record of the streams
 * it opens, so each caller must stop and wait for its own.
 */
#include "exchange/client.h"

#include "exchange/depth_stream.h"
#include "exchange/rest.h"

namespace quolva::exchange {

namespace {

// The real client: REST calls through a pool of warm connections, streams through Beast.
class RealClient final : public Client {
 public:
  explicit RealClient(const ClientConfig& config) : config_(config), rest_(config) {}

  Result<AccountInfo> account() override { return rest_.account(); }
  Result<ApiRestrictions> api_restrictions() override { return rest_.api_restrictions(); }
  Result<ExchangeInfo> exchange_info() override { return rest_.exchange_info(); }
  Result<OrderReply> new_market_order(const std::string& symbol, Side side, const std::string& quantity,
                                      const std::string& client_order_id) override {
    return rest_.new_market_order(symbol, side, quantity, client_order_id);
  }
  Result<Order> query_order(const std::string& symbol, const std::string& client_order_id) override {
    return rest_.query_order(symbol, client_order_id);
  }
  Result<std::vector<TradeFill>> my_trades(const std::string& symbol, int64_t order_id) override {
    return rest_.my_trades(symbol, order_id);
  }
  Result<std::vector<Order>> open_orders(const std::string& symbol) override {
    return rest_.open_orders(symbol);
  }
  Status cancel_order(const std::string& symbol, int64_t order_id) override {
    return rest_.cancel_order(symbol, order_id);
  }
  Status sync_server_time() override { return rest_.sync_server_time(); }
  // Not null here, unlike the base class's default; the pointer is borrowed and the caller must
  // not delete it.
  const RestFigures* rest_figures() const override { return &rest_.figures(); }
  // The handlers are moved on to the stream and run on its reading task, so whatever they capture
  // must live until wait_done() has returned.
  Result<std::shared_ptr<DepthStream>> open_depth_stream(const Subscriptions& subscriptions,
                                                         EventHandler on_event,
                                                         ErrorHandler on_error) override {
    return open_combined_stream(config_, subscriptions, std::move(on_event), std::move(on_error));
  }

 private:
  // A copy, because every open_depth_stream call reads it, long after construction.
  const ClientConfig config_;
  RestApi rest_;
};

}  // namespace

std::unique_ptr<Client> make_client(const ClientConfig& config) {
  return std::make_unique<RealClient>(config);
}

}  // namespace quolva::exchange
