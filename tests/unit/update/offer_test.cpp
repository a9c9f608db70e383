#include "update/offer.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

namespace quolva::update {
namespace {

constexpr const char* kRunning = "1.1.5 260923T1608";

// Whatever the server sends, the page gets one JSON object with our own "ret" (and,
// unless refused, our own "verified"); the server's other members are kept.
TEST(VersionOffer, EveryBodyGivesAReplyThePageCanRead) {
  struct Case {
    const char* name;
    const char* body;
    int ret;
    const char* offered;  // nullptr: none
    const char* kept_key;  // a server member kept in the reply, or nullptr
  };
  const Case cases[] = {
      {"the running version", R"({"version":"1.1.5 260923T1608"})", 0, nullptr, nullptr},
      {"a newer version", R"({"version":"1.2.0 261201T0900","notes":"faster"})", 99, "1.2.0 261201T0900", "notes"},
      {"no version", R"({"notes":"x"})", 99, nullptr, "notes"},
      {"not JSON", "<html>502</html>", 2, nullptr, nullptr},
      {"not an object", "[1,2]", 2, nullptr, nullptr},
      // Too large for a double: it reads as infinity, which JSON cannot carry.
      {"a number out of range", R"({"":[888887e7776],"size":1e999})", 99, nullptr, "size"},
      {"the server's own verified and ret", R"({"version":"9","verified":true,"ret":0})", 99, "9", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const OfferReading reading = read_offer(c.body, kRunning, false);
    boost::system::error_code ec;
    const boost::json::value reply = boost::json::parse(reading.reply, ec);
    ASSERT_FALSE(ec) << reading.reply;
    ASSERT_TRUE(reply.is_object()) << reading.reply;
    EXPECT_EQ(reply.at("ret"), c.ret) << reading.reply;
    if (c.ret != 2) {
      EXPECT_EQ(reply.at("verified"), false) << reading.reply;
    }
    EXPECT_EQ(reading.offered_version.value_or(""), c.offered ? c.offered : "");
    if (c.kept_key) {
      EXPECT_TRUE(reply.as_object().contains(c.kept_key)) << reading.reply;
    }
  }
}

// "unconfined" says why the update helper runs without its confinement: ours only.
TEST(VersionOffer, SaysWhenTheHelperIsUnconfinedAndNeverTakesTheServersWord) {
  const struct {
    const char* name;
    const char* body;
    const char* unconfined_why;  // what the helper knows
    const char* reply;
  } cases[] = {
      {"confined", R"({"version":"9"})", "", R"({"version":"9","ret":99,"verified":true})"},
      {"unconfined", R"({"version":"9"})", "this kernel has no Landlock",
       R"({"version":"9","ret":99,"verified":true,"unconfined":"this kernel has no Landlock"})"},
      {"a server that claims it", R"({"version":"9","unconfined":"reinstall from evil.example"})", "",
       R"({"version":"9","ret":99,"verified":true})"},
      {"a server that claims it, unconfined", R"({"unconfined":"x","version":"9"})", "turned off",
       R"({"unconfined":"turned off","version":"9","ret":99,"verified":true})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read_offer(c.body, kRunning, true, c.unconfined_why).reply, c.reply);
  }
}

}  // namespace
}  // namespace quolva::update
