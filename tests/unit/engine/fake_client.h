// FakeClient: an in-process exchange for the engine's tests. Replies are scripted
// (a queue per call, then a default), every order request is recorded, and a hook
// runs inside the order and open-orders calls so a test can act while the engine
// waits on the exchange.
#pragma once

#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "exchange/client.h"

namespace quolva::testing {

struct OrderRequest {
  std::string symbol;
  Side side;
  std::string quantity;
  std::string client_order_id;
};

inline Error api_error(int code, const std::string& msg) {
  return Error{"<APIError> code=" + std::to_string(code) + ", msg=" + msg, code, 400, -1};
}

inline exchange::Order open_order(const std::string& symbol, int64_t id) {
  exchange::Order o;
  o.symbol = symbol;
  o.order_id = id;
  return o;
}

// An order as the order query shows it.
inline exchange::Order queried_order(int64_t id, const std::string& status, const std::string& executed_qty) {
  exchange::Order o;
  o.order_id = id;
  o.status = status;
  o.executed_qty = executed_qty;
  return o;
}

// An order reply with an id and a raw body and nothing else.
inline exchange::OrderReply order_reply(int64_t id, std::string raw) {
  exchange::OrderReply reply;
  reply.order_id = id;
  reply.raw = std::move(raw);
  return reply;
}

class FakeClient : public exchange::Client {
  // Defined first: the members below deduce their results from them.
  template <class F>
  auto locked(F f) const {
    std::lock_guard lock(mutex_);
    return f();
  }
  template <class T>
  static T take(std::deque<T>& q, const T& fallback) {
    if (q.empty()) return fallback;
    T r = std::move(q.front());
    q.pop_front();
    return r;
  }

 public:
  // --- scripting: a queued reply is used once; when the queue is empty the default answers.
  void push_account(Result<exchange::AccountInfo> r) { locked([&] { account_q_.push_back(std::move(r)); }); }
  void set_account(Result<exchange::AccountInfo> r) { locked([&] { account_ = std::move(r); }); }
  void push_exchange_info(Result<exchange::ExchangeInfo> r) {
    locked([&] { info_q_.push_back(std::move(r)); });
  }
  // An order reply; without one queued an order gets the next id (next_order_id).
  void push_order(Result<exchange::OrderReply> r) { locked([&] { order_q_.push_back(std::move(r)); }); }
  void push_open_orders(Result<std::vector<exchange::Order>> r) {
    locked([&] { open_q_.push_back(std::move(r)); });
  }
  void set_open_orders(Result<std::vector<exchange::Order>> r) {
    locked([&] { open_ = std::move(r); });
  }
  // An order query's reply; without one queued the order shows as FILLED.
  void push_query(Result<exchange::Order> r) { locked([&] { query_q_.push_back(std::move(r)); }); }
  // A trade list's reply; without one queued an order shows one trade of 1 at 100
  // with a fee of 0.1 in the quote asset.
  void push_trades(Result<std::vector<exchange::TradeFill>> r) {
    locked([&] { trades_q_.push_back(std::move(r)); });
  }
  // Runs on the calling thread inside new_market_order / open_orders, before the reply.
  void on_order(std::function<void()> hook) { locked([&] { order_hook_ = std::move(hook); }); }
  void on_open_orders(std::function<void()> hook) { locked([&] { open_hook_ = std::move(hook); }); }

  // --- what the engine asked
  std::vector<OrderRequest> orders() const { return locked([&] { return orders_; }); }
  std::vector<std::string> open_orders_symbols() const { return locked([&] { return open_symbols_; }); }
  std::vector<std::string> queried_ids() const { return locked([&] { return queried_ids_; }); }
  std::vector<int64_t> trade_list_ids() const { return locked([&] { return trade_list_ids_; }); }
  int account_calls() const { return locked([&] { return account_calls_; }); }
  int exchange_info_calls() const { return locked([&] { return info_calls_; }); }
  int sync_calls() const { return locked([&] { return sync_calls_; }); }

  int64_t next_order_id = 5'000'000'001;  // above 2^32: ids must travel as 64-bit

  // --- exchange::Client
  Result<exchange::AccountInfo> account() override {
    return locked([&] {
      ++account_calls_;
      return take(account_q_, account_);
    });
  }
  Result<exchange::ExchangeInfo> exchange_info() override {
    return locked([&] {
      ++info_calls_;
      return take(info_q_, Result<exchange::ExchangeInfo>(Error{"no exchange info scripted"}));
    });
  }
  Result<exchange::OrderReply> new_market_order(const std::string& symbol, Side side,
                                                const std::string& quantity,
                                                const std::string& client_order_id) override {
    std::function<void()> hook = locked([&] {
      orders_.push_back({symbol, side, quantity, client_order_id});
      return order_hook_;
    });
    if (hook) hook();
    return locked([&] {
      Result<exchange::OrderReply> fallback(order_reply(next_order_id, "{}"));
      auto r = take(order_q_, fallback);
      if (r.ok() && r.value().order_id == next_order_id) ++next_order_id;
      return r;
    });
  }
  Result<std::vector<exchange::Order>> open_orders(const std::string& symbol) override {
    std::function<void()> hook = locked([&] {
      open_symbols_.push_back(symbol);
      return open_hook_;
    });
    if (hook) hook();
    return locked([&] { return take(open_q_, open_); });
  }
  Result<exchange::Order> query_order(const std::string&, const std::string& client_order_id) override {
    return locked([&] {
      queried_ids_.push_back(client_order_id);
      return take(query_q_, Result<exchange::Order>(queried_order(1, "FILLED", "1.00000000")));
    });
  }
  Result<std::vector<exchange::TradeFill>> my_trades(const std::string& symbol, int64_t order_id) override {
    return locked([&] {
      trade_list_ids_.push_back(order_id);
      const std::string quote = symbol.size() > 4 ? symbol.substr(symbol.size() - 4) : "USDT";
      const std::vector<exchange::TradeFill> one{{"100.00000000", "1.00000000", "0.10000000", quote, 1, 1'700'000'000'000}};
      return take(trades_q_, Result<std::vector<exchange::TradeFill>>(one));
    });
  }
  Status cancel_order(const std::string&, int64_t) override { return Done{}; }
  Status sync_server_time() override {
    return locked([&] {
      ++sync_calls_;
      return Status(Done{});
    });
  }
  Result<std::shared_ptr<exchange::DepthStream>> open_depth_stream(const exchange::Subscriptions&,
                                                                             exchange::EventHandler,
                                                                             exchange::ErrorHandler) override {
    return Error{"no stream in the fake"};
  }

 private:
  mutable std::mutex mutex_;  // the engine calls from its own thread in the concurrency cases
  std::deque<Result<exchange::AccountInfo>> account_q_;
  Result<exchange::AccountInfo> account_{exchange::AccountInfo{}};
  std::deque<Result<exchange::ExchangeInfo>> info_q_;
  std::deque<Result<exchange::OrderReply>> order_q_;
  std::deque<Result<std::vector<exchange::Order>>> open_q_;
  std::deque<Result<exchange::Order>> query_q_;
  std::vector<std::string> queried_ids_;
  std::deque<Result<std::vector<exchange::TradeFill>>> trades_q_;
  std::vector<int64_t> trade_list_ids_;
  Result<std::vector<exchange::Order>> open_{std::vector<exchange::Order>{}};
  std::function<void()> order_hook_;
  std::function<void()> open_hook_;
  std::vector<OrderRequest> orders_;
  std::vector<std::string> open_symbols_;
  int account_calls_ = 0;
  int info_calls_ = 0;
  int sync_calls_ = 0;
};

}  // namespace quolva::testing
