// OrderLifecycle: the steps of a pair's order and what each leaves it holding.
#include <gtest/gtest.h>

#include "engine/order_lifecycle.h"

namespace quolva {
namespace {

using Stage = OrderLifecycle::Stage;
using Step = OrderLifecycle::Step;

// An order at `stage`: none, sent as "qv-a" without an answer, or placed as "qv-a" id 7.
OrderLifecycle at(Stage stage) {
  // A fresh order is already at kNone, so that stage needs no step. The other two are reached
  // through take() itself, so the rows starting there also rely on kSent and kPlaced working.
  OrderLifecycle order;
  if (stage == Stage::kUnconfirmed) order.take(Step::kSent, "qv-a");
  // Id 7 differs from the 9 the rows pass, which tells a kept id from a replaced one: kConfirmed
  // with 9 must leave 7, kPlaced with 9 must replace it.
  if (stage == Stage::kOpen) order.take(Step::kPlaced, "qv-a", 7);
  return order;
}

TEST(OrderLifecycle, EachStepLeavesTheStageAndIdsItNames) {
  struct Case {
    const char* name;
    Stage from;
    Step step;
    // Empty for kConfirmed and kEnded: a confirmation keeps the client id the order already has.
    std::string client_id;
    // 0 stands for no exchange id, so kPlaced with 0 reaches only kUnconfirmed.
    int64_t order_id;
    // What take() returns; in the rows with false, the stage and both ids stay as they were.
    bool taken;
    Stage to;
    std::string client_after;
    int64_t order_after;
  };
  const Case cases[] = {
      {"a request without a clear answer", Stage::kNone, Step::kSent, "qv-b", 0, true, Stage::kUnconfirmed, "qv-b", 0},
      {"a reply with the exchange's id", Stage::kNone, Step::kPlaced, "qv-b", 9, true, Stage::kOpen, "qv-b", 9},
      {"a reply without an id is only sent", Stage::kNone, Step::kPlaced, "qv-b", 0, true, Stage::kUnconfirmed, "qv-b",
       0},
      {"the query names an unconfirmed order's id", Stage::kUnconfirmed, Step::kConfirmed, "", 9, true, Stage::kOpen,
       "qv-a", 9},
      {"a confirmation without an id changes nothing", Stage::kUnconfirmed, Step::kConfirmed, "", 0, false,
       Stage::kUnconfirmed, "qv-a", 0},
      {"an open order keeps its id against a confirmation", Stage::kOpen, Step::kConfirmed, "", 9, false, Stage::kOpen,
       "qv-a", 7},
      {"settling replaces an open order with one it found", Stage::kOpen, Step::kPlaced, "qv-b", 9, true, Stage::kOpen,
       "qv-b", 9},
      {"an exchange that cannot tell makes it unconfirmed", Stage::kOpen, Step::kSent, "qv-b", 0, true,
       Stage::kUnconfirmed, "qv-b", 0},
      {"an end forgets an open order", Stage::kOpen, Step::kEnded, "", 0, true, Stage::kNone, "", 0},
      {"an end forgets an unconfirmed order", Stage::kUnconfirmed, Step::kEnded, "", 0, true, Stage::kNone, "", 0},
      {"nothing awaited has nothing to end", Stage::kNone, Step::kEnded, "", 0, false, Stage::kNone, "", 0},
      {"nothing awaited has nothing to confirm", Stage::kNone, Step::kConfirmed, "", 9, false, Stage::kNone, "", 0},
  };
  for (const Case& c : cases) {
    // Built anew for each row, so no row depends on the one before.
    OrderLifecycle order = at(c.from);
    EXPECT_EQ(order.take(c.step, c.client_id, c.order_id), c.taken) << c.name;
    EXPECT_EQ(order.stage(), c.to) << c.name;
    // Awaited covers kUnconfirmed as well as kOpen: an order without a clear answer still counts.
    EXPECT_EQ(order.awaited(), c.to != Stage::kNone) << c.name;
    EXPECT_EQ(order.client_id(), c.client_after) << c.name;
    EXPECT_EQ(order.order_id(), c.order_after) << c.name;
  }
}

}  // namespace
}  // namespace quolva
