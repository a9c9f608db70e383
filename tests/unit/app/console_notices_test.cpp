/*
 * Checks the notices made from the launcher's update marker and from login lockouts. Each test
 * builds a message, compares its kind and paper flag, and flattens its fields with fields_of, so a
 * missing, extra or reordered field fails the comparison.
 */
#include "app/console_notices.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace quolva {
namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

Fields fields_of(const notify::Message& m) {
  Fields out;
  for (const notify::Field& f : m.fields) out.emplace_back(f.name, f.value);
  return out;
}

// The launcher leaves "<1 or 0>,<message>": 1 for an installed version (the message is
// its report), 0 for one not kept (the message is why).
TEST(UpdateOutcomeMessage, TheLaunchersMarkerBecomesInstalledOrRolledBack) {
  // An empty kind means that no message is expected, and fields is then not looked at.
  struct Case {
    std::string marker;
    std::string previous;
    std::optional<notify::EventKind> kind;
    Fields fields;
  };
  // The running version is 1.2.0 in each row, so it appears as "to" after an install and as
  // "running" after a rollback. Line ends after the launcher's text must be gone from the values.
  // The last three rows give no message: an empty marker, one without the leading digit, and one
  // whose digit is neither 1 nor 0.
  const std::vector<Case> cases = {
      {"1,New version installed\n", "1.1.4", notify::EventKind::kUpdateInstalled,
       {{"from", "1.1.4"}, {"to", "1.2.0"}, {"launcher", "New version installed"}}},
      {"1,New version 1.2.0 installed from the package", "", notify::EventKind::kUpdateInstalled,
       {{"to", "1.2.0"}, {"launcher", "New version 1.2.0 installed from the package"}}},
      // A start after the notice was lost: no "from" equal to "to".
      {"1,New version installed", "1.2.0", notify::EventKind::kUpdateInstalled,
       {{"to", "1.2.0"}, {"launcher", "New version installed"}}},
      {"0,The new version did not reach market data within 120 s\r\n", "1.3.0",
       notify::EventKind::kUpdateRolledBack,
       {{"reason", "The new version did not reach market data within 120 s"}, {"running", "1.2.0"}}},
      {"", "", std::nullopt, {}},
      {"New version installed", "", std::nullopt, {}},
      {"2,what", "", std::nullopt, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.marker);
    const auto message = update_outcome_message(c.marker, "1.2.0", c.previous, true);
    // Stops the test on a mismatch, because the lines below dereference both the message and the
    // expected kind.
    ASSERT_EQ(message.has_value(), c.kind.has_value());
    if (!message) continue;
    EXPECT_EQ(message->kind, *c.kind);
    EXPECT_TRUE(message->paper);
    EXPECT_EQ(fields_of(*message), c.fields);
  }
}

TEST(LoginLockoutMessage, NamesTheSourceAndHowManyOthersWereHeldBack) {
  const notify::Message one = login_lockout_message("2001:db8:1:2::/64", 0, false);
  EXPECT_EQ(one.kind, notify::EventKind::kLoginLockout);
  EXPECT_FALSE(one.paper);
  EXPECT_EQ(fields_of(one),
            (Fields{{"source", "2001:db8:1:2::/64"}, {"why", "too many wrong passwords at the console's login"}}));
  // With 0 others the message has exactly two fields; with 2 a further one comes last, and only
  // its value is checked.
  const notify::Message many = login_lockout_message("10.0.0.3", 2, false);
  EXPECT_EQ(many.fields.back().value, "2 more address(es) locked out in the last minute");
}

}  // namespace
}  // namespace quolva
