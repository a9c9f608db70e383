#include "engine/order_lifecycle.h"

namespace quolva {

namespace {

using Stage = OrderLifecycle::Stage;
using Step = OrderLifecycle::Step;

struct Transition {
  Stage from;
  Step step;
  Stage to;
};

// Every change of a pair's order. A new order may replace one still awaited: the
// journal's settling finds each order the exchange knows, whatever the pair awaited.
constexpr Transition kTransitions[] = {
    {Stage::kNone, Step::kSent, Stage::kUnconfirmed},
    {Stage::kNone, Step::kPlaced, Stage::kOpen},
    {Stage::kUnconfirmed, Step::kSent, Stage::kUnconfirmed},
    {Stage::kUnconfirmed, Step::kPlaced, Stage::kOpen},
    {Stage::kUnconfirmed, Step::kConfirmed, Stage::kOpen},
    {Stage::kUnconfirmed, Step::kEnded, Stage::kNone},
    {Stage::kOpen, Step::kSent, Stage::kUnconfirmed},
    {Stage::kOpen, Step::kPlaced, Stage::kOpen},
    {Stage::kOpen, Step::kEnded, Stage::kNone},
};

}  // namespace

bool OrderLifecycle::take(Step step, const std::string& client_id, int64_t order_id) {
  if (step == Step::kPlaced && order_id == 0) step = Step::kSent;
  if (step == Step::kConfirmed && order_id == 0) return false;
  for (const Transition& t : kTransitions) {
    if (t.from != stage_ || t.step != step) continue;
    stage_ = t.to;
    switch (step) {
      case Step::kSent:
        client_id_ = client_id;
        order_id_ = 0;
        break;
      case Step::kPlaced:
        client_id_ = client_id;
        order_id_ = order_id;
        break;
      case Step::kConfirmed: order_id_ = order_id; break;
      case Step::kEnded:
        client_id_.clear();
        order_id_ = 0;
        break;
    }
    return true;
  }
  return false;
}

}  // namespace quolva
