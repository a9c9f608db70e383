/*
 * Follows a notification check through its states: idle, running, finished, or given up for lack
 * of an outcome. Starting a check yields a value that must be handed back with the outcome, which
 * ties the outcome to that check. Times are passed in as milliseconds, so the time limit is tested
 * without waiting.
 */
#include "web/notification_check.h"

#include <string>

#include <boost/json.hpp>
#include <gtest/gtest.h>

namespace quolva::web {
namespace {

// Parsing the reply lets a test look at single fields where the exact text does not matter.
boost::json::object reply(const NotificationCheck& check, int64_t now_ms) {
  return boost::json::parse(check.reply_json(now_ms)).as_object();
}

TEST(NotificationCheck, OneCheckAtATimeItsOutcomeShownOnlyOnceItCame) {
  NotificationCheck check;
  EXPECT_EQ(check.reply_json(0), R"({"running":false,"checked":false,"note":"","targets":[]})");

  const auto first = check.begin(1000);
  ASSERT_TRUE(first.has_value());
  EXPECT_FALSE(check.begin(2000).has_value()) << "a second click follows the running check";
  auto r = reply(check, 2000);
  EXPECT_EQ(r.at("running"), true);
  EXPECT_EQ(r.at("checked"), false);

  // The reason is the service's text, written as JSON text: markup stays inert.
  check.finish(*first, {{"Telegram", false, "HTTP 400: Bad Request: chat <b>not</b> found"}, {"webhook 1", true, ""}});
  EXPECT_EQ(check.reply_json(3000),
            R"({"running":false,"checked":true,"note":"","targets":[)"
            R"({"target":"Telegram","delivered":false,"reason":"HTTP 400: Bad Request: chat \u003cb\u003enot\u003c/b\u003e found"},)"
            R"({"target":"webhook 1","delivered":true,"reason":""}]})");

  // A new check hides the old outcome until its own comes; a late outcome of the old
  // one is dropped.
  const auto second = check.begin(4000);
  ASSERT_TRUE(second.has_value());
  // The first check's value no longer matches the running one, so its outcome leaves the reply
  // unchecked.
  check.finish(*first, {{"Telegram", true, ""}});
  EXPECT_EQ(reply(check, 4000).at("checked"), false);
  // An empty outcome still finishes the check; the note then explains why no targets are listed.
  check.finish(*second, {});
  r = reply(check, 5000);
  EXPECT_EQ(r.at("checked"), true);
  EXPECT_EQ(r.at("targets").as_array().size(), 0u);
  EXPECT_TRUE(std::string(r.at("note").as_string()).starts_with("No notification target is set: add "));
}

TEST(NotificationCheck, ACheckWithoutAnOutcomeGivesWayAfterItsTime) {
  NotificationCheck check;
  const auto lost = check.begin(0);
  ASSERT_TRUE(lost.has_value());
  // One millisecond before the limit the check still blocks a new one; at the limit itself it
  // counts as over.
  EXPECT_FALSE(check.begin(NotificationCheck::kGiveUp_ms - 1).has_value());
  const auto r = reply(check, NotificationCheck::kGiveUp_ms);
  EXPECT_EQ(r.at("running"), false);
  EXPECT_EQ(r.at("checked"), false);
  EXPECT_EQ(r.at("note"), "The targets did not answer in time");
  EXPECT_TRUE(check.begin(NotificationCheck::kGiveUp_ms).has_value());
}

}  // namespace
}  // namespace quolva::web
