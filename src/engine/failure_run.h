// FailureRun: failures of one kind in a row (a balance request, a stream open, a
// stream error). The dashboard's global error line hears of them only from the third
// in a row on, so a passing hiccup does not alarm the operator.
#pragma once

#include <cstdint>

namespace quolva {

class FailureRun {
 public:
  // Counts one more failure. True from the third in a row on: that one is to be shown.
  // The count stops at 2.
  bool failed() {
    if (count_ >= kQuietFailures) return true;
    ++count_;
    return false;
  }
  // At a success, and when the operator clears the logs ("resetlogs").
  void reset() { count_ = 0; }
  // Failures counted, 0..2.
  int32_t count() const { return count_; }

 private:
  static constexpr int32_t kQuietFailures = 2;
  int32_t count_ = 0;
};

}  // namespace quolva
