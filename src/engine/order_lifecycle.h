// OrderLifecycle: a pair's order from its request to its outcome. It holds the stage
// the order is at, our client order id and, once the exchange has named it, the
// exchange's id. Every change is a step of the one transition table in
// order_lifecycle.cpp.
#pragma once

#include <cstdint>
#include <string>

namespace quolva {

class OrderLifecycle {
 public:
  enum class Stage {
    kNone,         // no order awaited: the pair decides on its side
    kUnconfirmed,  // awaited without the exchange's id: asked for by its client order id
    kOpen,         // the exchange named its id: awaited until it leaves the open orders
  };
  enum class Step {
    kSent,       // a request without a clear answer, or an order the exchange cannot tell of
    kPlaced,     // the exchange named the order's id: its reply, or its order at settling
    kConfirmed,  // the order query of an unconfirmed order named its id
    kEnded,      // filled, ended without a fill, or never reached the exchange
  };

  Stage stage() const { return stage_; }
  bool awaited() const { return stage_ != Stage::kNone; }
  // The exchange's id of the awaited order; 0 while none is awaited or it is not known.
  int64_t order_id() const { return order_id_; }
  // Our client order id of the awaited order; empty when none is awaited, or the
  // order is not one this process sent.
  const std::string& client_id() const { return client_id_; }

  // Takes `step`. kSent and kPlaced name the order (`client_id`, and for kPlaced its
  // `order_id`; kPlaced without one is kSent); kConfirmed its `order_id`; kEnded
  // forgets both. False, and no change, for a step the table has no row for from the
  // stage now (a confirmation of an order already open, an end with none awaited).
  bool take(Step step, const std::string& client_id = {}, int64_t order_id = 0);

  bool operator==(const OrderLifecycle&) const = default;

 private:
  Stage stage_ = Stage::kNone;
  int64_t order_id_ = 0;
  std::string client_id_;
};

}  // namespace quolva
