// The "notify_" keys of config.cfg as the settings reader takes them.
#include <gtest/gtest.h>

#include "app/settings.h"

namespace quolva {
namespace {

// Deliberately left without its closing brace, so that parse_with can append members before
// closing the object. These settings parse on their own, so a failure in a test comes from what it
// added.
constexpr const char* kBase =
    R"({"api_key":"k","api_secret":"s","web_password":"long-enough-pw","is_https":false,"http_port":8080)";
constexpr const char* kToken = "123456:ABC-def_ghi";

// `more` must be empty or start with a comma, since it is placed directly behind the last member
// of kBase.
Result<Settings> parse_with(const std::string& more) { return parse_settings(std::string(kBase) + more + "}"); }

TEST(NotifySettings, NothingSetMeansNoTargetAndEveryEventButStart) {
  auto parsed = parse_with("");
  ASSERT_TRUE(parsed.ok()) << parsed.error().text;
  const notify::NotifySettings& n = parsed.value().notify;
  EXPECT_FALSE(n.has_telegram());
  EXPECT_TRUE(n.webhooks.empty());
  EXPECT_EQ(n.telegram_api_url, "https://api.telegram.org");
  // Minutes after midnight, so the default is 00:00.
  EXPECT_EQ(n.daily_at_minute, 0);
  // Walks the full list of kinds, so an event added later is expected to be on by default unless
  // this check is changed with it.
  for (notify::EventKind kind : notify::kAllEventKinds) {
    EXPECT_EQ(n.events.contains(kind), kind != notify::EventKind::kStart) << notify::event_name(kind);
  }
}

TEST(NotifySettings, EveryKeyIsRead) {
  // The chat id is given as a JSON number here and is stored as text. The webhook list mixes a
  // bare URL with objects that name their format.
  auto parsed = parse_with(std::string(R"(,"notify_telegram_token":")") + kToken +
                           R"(","notify_telegram_chat":-1001234,"notify_telegram_api_url":"http://127.0.0.1:9/",)"
                           R"("notify_webhook_url":["https://a.example/h1",{"url":"http://b.example/x","format":"slack"},)"
                           R"({"url":"https://c.example/t","format":"ntfy"},{"url":"https://d.example/","format":"discord"}],)"
                           R"("notify_events":["start","fill"],"notify_daily_at":"21:05")");
  ASSERT_TRUE(parsed.ok()) << parsed.error().text;
  const notify::NotifySettings& n = parsed.value().notify;
  EXPECT_EQ(n.telegram_token, kToken);
  EXPECT_EQ(n.telegram_chat, "-1001234");
  // The trailing slash is kept as written; the settings reader does not normalise the URL.
  EXPECT_EQ(n.telegram_api_url, "http://127.0.0.1:9/");
  ASSERT_EQ(n.webhooks.size(), 4u);
  EXPECT_EQ(n.webhooks[0].url, "https://a.example/h1");
  // A bare URL string gets the JSON format, the only entry here that names none.
  EXPECT_EQ(n.webhooks[0].format, notify::WebhookFormat::kJson);
  EXPECT_EQ(n.webhooks[1].format, notify::WebhookFormat::kSlack);
  EXPECT_EQ(n.webhooks[2].format, notify::WebhookFormat::kNtfy);
  EXPECT_EQ(n.webhooks[3].format, notify::WebhookFormat::kDiscord);
  EXPECT_TRUE(n.events.contains(notify::EventKind::kStart));
  EXPECT_TRUE(n.events.contains(notify::EventKind::kFill));
  // A given list replaces the default set instead of adding to it, so events it leaves out are
  // off.
  EXPECT_FALSE(n.events.contains(notify::EventKind::kStreamDown));
  // The test event is on although the list does not name it. It cannot be named either: "test" is
  // refused among the bad values below.
  EXPECT_TRUE(n.events.contains(notify::EventKind::kTest));
  // "21:05" becomes 21 * 60 + 5 = 1265.
  EXPECT_EQ(n.daily_at_minute, 21 * 60 + 5);
}

TEST(NotifySettings, OneWebhookMayStandAloneAndAChatMayBeAChannel) {
  // A single URL string is accepted in place of a list and yields one webhook, and a channel name
  // keeps its '@'.
  auto parsed = parse_with(std::string(R"(,"notify_telegram_token":")") + kToken +
                           R"(","notify_telegram_chat":"@my_channel","notify_webhook_url":"http://127.0.0.1:1/hook")");
  ASSERT_TRUE(parsed.ok()) << parsed.error().text;
  EXPECT_EQ(parsed.value().notify.telegram_chat, "@my_channel");
  ASSERT_EQ(parsed.value().notify.webhooks.size(), 1u);
  EXPECT_EQ(parsed.value().notify.webhooks[0].url, "http://127.0.0.1:1/hook");
}

TEST(NotifySettings, BadValuesFailNamingTheKeyWithoutRepeatingSecrets) {
  // Each case adds one faulty setting to the valid base. The message has to help the user find it,
  // yet must not copy tokens or webhook paths, since error texts tend to end up in logs.
  struct Case {
    std::string more;
    std::string expected;   // part of the message
    std::string secret;     // must not appear in it
  };
  // Token and chat are each refused without the other. Webhook entries are numbered from 1 in
  // messages, so the second element is "entry 2". A slash in a token is refused because the Bot
  // API puts the token into the request path. Times need two-digit hours from 00 to 23 and minutes
  // up to 59, which rules out "7:30", "24:00" and "07:60".
  const Case cases[] = {
      {R"(,"notify_telegram_token":"123456:ABC","notify_telegram_chat":"12/3")", "\"notify_telegram_chat\" must be", ""},
      {R"(,"notify_telegram_token":"secret-token-without-colon","notify_telegram_chat":1)",
       "\"notify_telegram_token\" must be a bot token", "secret-token-without-colon"},
      {R"(,"notify_telegram_token":"12:ab/../cd","notify_telegram_chat":1)", "\"notify_telegram_token\" must be",
       "ab/../cd"},
      {R"(,"notify_telegram_token":42)", "\"notify_telegram_token\" must be", ""},
      {R"(,"notify_telegram_token":"123456:ABC")", "\"notify_telegram_chat\" must be set", "123456:ABC"},
      {R"(,"notify_telegram_chat":"@chan")", "\"notify_telegram_token\" must be set", ""},
      {R"(,"notify_webhook_url":"ftp://host/secret-path")", "entry 1 of \"notify_webhook_url\"", "secret-path"},
      {R"(,"notify_webhook_url":["http://a.example/",{"url":"http:/secret-path"}])", "entry 2 of", "secret-path"},
      {R"(,"notify_webhook_url":[{"format":"json"}])", "must have a \"url\"", ""},
      {R"(,"notify_webhook_url":[{"url":"https://h.example/secret-path","format":"teams"}])",
       "\"format\" of entry 1 of \"notify_webhook_url\" must be \"json\", \"discord\", \"slack\" or \"ntfy\"",
       "secret-path"},
      {R"(,"notify_events":"fill")", "\"notify_events\" must be a list of event names from: fill,", ""},
      {R"(,"notify_events":["fill","fills"])", "\"fills\" is not one of them", ""},
      {R"(,"notify_events":["test"])", "is not one of them", ""},
      {R"(,"notify_daily_at":"24:00")", "\"notify_daily_at\" must be a time of day", ""},
      {R"(,"notify_daily_at":"7:30")", "\"notify_daily_at\" must be", ""},
      {R"(,"notify_daily_at":"07:60")", "\"notify_daily_at\" must be", ""},
      {R"(,"notify_telegram_api_url":"api.telegram.org")", "\"notify_telegram_api_url\" must be", ""},
  };
  for (const Case& c : cases) {
    auto parsed = parse_with(c.more);
    // Stops the test if a bad value was accepted, because the lines below read error(), which only
    // a failed result has.
    ASSERT_FALSE(parsed.ok()) << c.more;
    EXPECT_NE(parsed.error().text.find(c.expected), std::string::npos) << c.more << "\n" << parsed.error().text;
    // An empty `secret` marks a case with nothing to hide. Searching for an empty string succeeds
    // at position 0, so without this condition those cases would fail.
    if (!c.secret.empty()) {
      EXPECT_EQ(parsed.error().text.find(c.secret), std::string::npos) << parsed.error().text;
    }
  }
}

}  // namespace
}  // namespace quolva
