/*
 * Feeds literal JSON texts to one decoder type and checks what comes back, then checks the URL
 * path built for subscribing to several streams. A decode has two outputs: the call itself returns
 * a message kind or an error, and for kEvent the symbol, update id and levels are read afterwards
 * through event(). One table covers the content of events and another the choice between kinds and
 * errors, while single tests cover recovery after errors and a text built in a loop. Prices and
 * quantities are compared as text, so a dropped trailing zero fails.
 */
#include "exchange/depth_message.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace quolva::exchange {
namespace {

// Turns levels into standard pairs so that one EXPECT_EQ compares a whole side, order included,
// and prints both sides when they differ.
std::vector<std::pair<std::string, std::string>> pairs(const std::vector<DepthLevel>& levels) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& l : levels) out.emplace_back(l.price, l.qty);
  return out;
}

using Levels = std::vector<std::pair<std::string, std::string>>;

// One row of the event table. The name becomes part of the test's name, so it must be unique in
// the table and hold only characters GoogleTest accepts there.
struct EventCase {
  const char* name;
  const char* text;
  std::string symbol;
  // Must stay a 64-bit integer: the table's 9007199254740993 is 2^53 + 1, which a double cannot
  // hold, so an id that passed through one would come out as 9007199254740992.
  int64_t last_update_id;
  Levels bids;
  Levels asks;
};

class DepthMessageEvent : public ::testing::TestWithParam<EventCase> {};

TEST_P(DepthMessageEvent, FillsSymbolIdAndLevelsInOrder) {
  const EventCase& c = GetParam();
  // A used decoder, as a connection keeps one: nothing of the previous message may
  // survive in the event it reuses.
  DepthDecoder decoder;
  // Leaves three bids, one ask and id 7 behind. In the NoBids row, whose text has no "bids"
  // member, those three old bids would show up if the decoder did not clear them.
  ASSERT_TRUE(decoder
                  .decode(R"({"stream":"oldusdt@depth5","data":{"lastUpdateId":7,)"
                          R"("bids":[["1","1"],["2","2"],["3","3"]],"asks":[["9","9"]]}})")
                  .ok());
  const auto kind = decoder.decode(c.text);
  ASSERT_TRUE(kind.ok()) << kind.error().text;
  // Stops the test here on another kind, since the event is only compared after a message that
  // filled it.
  ASSERT_EQ(kind.value(), MessageKind::kEvent);
  const DepthEvent& event = decoder.event();
  EXPECT_EQ(event.symbol, c.symbol);
  EXPECT_EQ(event.last_update_id, c.last_update_id);
  EXPECT_EQ(pairs(event.bids), c.bids);
  EXPECT_EQ(pairs(event.asks), c.asks);
}

// The symbol is the stream name up to the first '@', in upper case: "BnbUsdT@depth20@100ms" gives
// "BNBUSDT". A side may be left out or sent as an empty array, and both give no levels. The last
// row puts "data" before "stream", so the symbol cannot be required before the levels are read.
INSTANTIATE_TEST_SUITE_P(
    Table, DepthMessageEvent,
    ::testing::Values(
        EventCase{"SeveralLevels",
                  R"({"stream":"btcusdt@depth5","data":{"lastUpdateId":160,)"
                  R"("bids":[["0.0024","10"],["0.0023","5.5"],["0.0022","1"]],)"
                  R"("asks":[["0.0026","100"],["0.0027","2"]]}})",
                  "BTCUSDT",
                  160,
                  {{"0.0024", "10"}, {"0.0023", "5.5"}, {"0.0022", "1"}},
                  {{"0.0026", "100"}, {"0.0027", "2"}}},
        EventCase{"NoBids",
                  R"({"stream":"ethbtc@depth5","data":{"lastUpdateId":1,"asks":[["0.05","3"]]}})",
                  "ETHBTC",
                  1,
                  {},
                  {{"0.05", "3"}}},
        EventCase{"NoAsks",
                  R"({"stream":"ethbtc@depth5","data":{"lastUpdateId":2,"bids":[["0.04","3"]]}})",
                  "ETHBTC",
                  2,
                  {{"0.04", "3"}},
                  {}},
        EventCase{"MixedCaseStreamNameIsUpperCased",
                  R"({"stream":"BnbUsdT@depth20@100ms","data":{"lastUpdateId":9007199254740993,)"
                  R"("bids":[],"asks":[]}})",
                  "BNBUSDT",
                  9007199254740993,
                  {},
                  {}},
        EventCase{"MembersInAnyOrder",
                  R"({"data":{"asks":[["2","1"]],"bids":[["1","1"]],"lastUpdateId":5},)"
                  R"("stream":"xrpusdt@depth5"})",
                  "XRPUSDT",
                  5,
                  {{"1", "1"}},
                  {{"2", "1"}}}),
    [](const auto& info) { return std::string(info.param.name); });

struct KindCase {
  const char* name;
  const char* text;
  std::optional<MessageKind> kind;  // none: the message is refused with an error
};

class DepthMessageKind : public ::testing::TestWithParam<KindCase> {};

TEST_P(DepthMessageKind, ClassifiesOrRefuses) {
  DepthDecoder decoder;
  const auto kind = decoder.decode(GetParam().text);
  if (!GetParam().kind) {
    // The streamed text is evaluated only when the assertion fails, that is when a kind is
    // present, so value() is valid there.
    ASSERT_FALSE(kind.ok()) << "kind " << static_cast<int>(kind.value());
    EXPECT_FALSE(kind.error().text.empty());
    return;
  }
  ASSERT_TRUE(kind.ok()) << kind.error().text;
  EXPECT_EQ(kind.value(), *GetParam().kind);
}

// Text that is not one complete JSON value, or a level of the wrong shape, is an error; valid JSON
// that is simply no depth event is kIgnored. So the subscription reply is ignored, yet the same
// object followed by " x" is refused. Either sign of a shutdown is enough alone: the event type
// under any stream name, or the stream name with a suffix and empty data.
INSTANTIATE_TEST_SUITE_P(
    Table, DepthMessageKind,
    ::testing::Values(
        KindCase{"Garbage", "garbage{", std::nullopt},
        KindCase{"Empty", "", std::nullopt},
        KindCase{"TruncatedMessage", R"({"stream":"btcusdt@depth5","data":{"bids":[)",
                 std::nullopt},
        KindCase{"TrailingGarbage", R"({"result":null,"id":1} x)", std::nullopt},
        KindCase{"ServerShutdownNotice",
                 R"({"stream":"!serverShutdown","data":{"e":"serverShutdown","E":1770123456789}})",
                 MessageKind::kShutdown},
        KindCase{"ShutdownByEventTypeOnly",
                 R"({"stream":"whatever","data":{"e":"serverShutdown"}})", MessageKind::kShutdown},
        KindCase{"ShutdownByStreamNameOnly", R"({"stream":"!serverShutdown@x","data":{}})",
                 MessageKind::kShutdown},
        KindCase{"SubscriptionReply", R"({"result":null,"id":1})", MessageKind::kIgnored},
        KindCase{"DataIsNotAnObject", R"({"stream":"btcusdt@depth5","data":[1]})",
                 MessageKind::kIgnored},
        KindCase{"StreamIsNotText", R"({"stream":5,"data":{"bids":[]}})", MessageKind::kIgnored},
        KindCase{"JsonButNotAnObject", "[1,2,3]", MessageKind::kIgnored},
        KindCase{"LevelIsNotAPair",
                 R"({"stream":"btcusdt@depth5","data":{"bids":[["1"]],"asks":[]}})",
                 std::nullopt},
        KindCase{"LevelHoldsNumbers",
                 R"({"stream":"btcusdt@depth5","data":{"bids":[],"asks":[[1.5,2]]}})",
                 std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DepthMessage, RefusedMessagesSayWhyAndTheNextMessageDecodes) {
  DepthDecoder decoder;
  const auto truncated = decoder.decode("{\"stream\":");
  ASSERT_FALSE(truncated.ok());
  EXPECT_FALSE(truncated.error().text.empty());
  // The bid is good and only the ask is bad, so a message is refused as a whole even when the
  // fault comes after a valid level.
  const auto bad_level = decoder.decode(R"({"stream":"a@depth5","data":{"bids":[["1","2"]],"asks":[["3"]]}})");
  ASSERT_FALSE(bad_level.ok());
  // Entries count from zero within their own side, so the lone ask is entry 0.
  EXPECT_EQ(bad_level.error().text, R"(depth message: "asks" entry 0 is not a [price, qty] pair of texts)");
  // The parser recovers: the next good message decodes normally.
  const auto good = decoder.decode(R"({"stream":"a@depth5","data":{"bids":[["1","2"]]}})");
  ASSERT_TRUE(good.ok()) << good.error().text;
  EXPECT_EQ(good.value(), MessageKind::kEvent);
  EXPECT_EQ(decoder.event().symbol, "A");
  // The parentheses keep the comma inside the braces from splitting the macro's arguments.
  EXPECT_EQ(pairs(decoder.event().bids), (Levels{{"1", "2"}}));
  EXPECT_TRUE(decoder.event().asks.empty());
}

TEST(DepthMessage, LargeMessageBeyondTheArenaParses) {
  std::string text = R"({"stream":"btcusdt@depth5000","data":{"lastUpdateId":3,"bids":[)";
  // Prices fall by one from 100000, so the last level, at i = 1999, is 98001. The whole text comes
  // to about 64 KB.
  for (int i = 0; i < 2000; ++i) {
    if (i) text += ',';
    text += "[\"" + std::to_string(100000 - i) + ".00000000\",\"1.00000000\"]";
  }
  text += "],\"asks\":[]}}";
  DepthDecoder decoder;
  const auto kind = decoder.decode(text);
  ASSERT_TRUE(kind.ok()) << kind.error().text;
  ASSERT_EQ(decoder.event().bids.size(), 2000u);
  EXPECT_EQ(decoder.event().bids.back().price, "98001.00000000");
}

TEST(CombinedStreamPath, JoinsLowerCaseStreamNames) {
  EXPECT_EQ(combined_stream_path({{"BTCUSDT", "5"}, {"EthBtc", "20"}}),
            "/stream?streams=btcusdt@depth5/ethbtc@depth20");
  EXPECT_EQ(combined_stream_path({{"BNBUSDT", "10"}}), "/stream?streams=bnbusdt@depth10");
}

// A name in UTF-8 goes percent-encoded, byte by byte, and only its ASCII letters are
// lowered: the exchange refuses raw bytes beyond ASCII in the URL.
TEST(CombinedStreamPath, PercentEncodesANameBeyondAscii) {
  // The three bytes E8 BF 99 become %E8%BF%99 with upper-case hex digits, while USDT is lowered.
  // The expected path starts with btcusdt although it is given second, so the result does not
  // follow the order written here.
  EXPECT_EQ(combined_stream_path({{"\xE8\xBF\x99USDT", "5"}, {"BTCUSDT", "5"}}),
            "/stream?streams=btcusdt@depth5/%E8%BF%99usdt@depth5");
}

}  // namespace
}  // namespace quolva::exchange
