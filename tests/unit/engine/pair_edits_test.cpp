// The one rule for an edit of the pair list made while trading went on: a stale edit
// keeps each pair's side and last prices as trading left them, except what the
// operator changed on purpose, and says what it kept.
#include "engine/pair_edits.h"

#include <gtest/gtest.h>

#include "engine_fixture.h"

namespace quolva::testing {
namespace {

PairConfig eth(const char* side, float buy, float sell, float profit = 2) {
  return row("ETH", "USDT", side, buy, sell, profit);
}

TEST(MergeEdit, AStaleEditKeepsTradingsSideAndPricesButNotWhatWasChangedOnPurpose) {
  // Loaded on the sell side after a buy at 2200; the pair has sold at 2319.04 since.
  const PairConfig now = eth("buy", 2200, 2319.04f);
  const PairConfig edited = eth("sell", 2200, 0, 3);  // the page's values, profit raised
  struct Case {
    const char* name;
    bool stale;
    DeliberateChanges changed;
    PairConfig stored;
    bool noted;
  };
  const Case cases[] = {
      {"fresh: taken as sent", false, {}, eth("sell", 2200, 0, 3), false},
      {"stale: side and prices kept, the profit applied", true, {}, eth("buy", 2200, 2319.04f, 3), true},
      {"stale, the side changed on purpose", true, {true, false, false}, eth("sell", 2200, 2319.04f, 3), true},
      {"stale, every trading field changed on purpose", true, {true, true, true}, eth("sell", 2200, 0, 3), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const MergedEdit merged = merge_edit(now, edited, c.changed, c.stale, "sold at 2319.04");
    EXPECT_EQ(merged.row, c.stored);
    EXPECT_EQ(merged.note.empty(), !c.noted) << merged.note;
  }
  EXPECT_EQ(merge_edit(now, edited, {}, true, "sold at 2319.04").note,
            "ETHUSDT sold at 2319.04 since this page was loaded; its side and prices were kept");
  EXPECT_EQ(merge_edit(now, edited, {}, true, "").note,
            "ETHUSDT changed its side or prices since this page was loaded; its side and prices were kept");
  EXPECT_EQ(merge_edit(now, now, {}, true, "").note, "") << "nothing kept back: nothing to say";
}

TEST(PairListRevisions, TradesAfterARevisionAreToldInOrderPerPair) {
  PairListRevisions revisions;
  const int64_t loaded = revisions.current();
  EXPECT_GT(loaded, 0) << "0 is what a request without a revision counts as";
  revisions.traded("ETHUSDT", "sold at 2319.04");
  revisions.traded("BTCUSDT", "bought at 43000");
  const int64_t between = revisions.current();
  revisions.moved();
  revisions.traded("ETHUSDT", "bought at 2290.5");
  EXPECT_GT(revisions.current(), between);
  EXPECT_EQ(revisions.traded_since(loaded, "ETHUSDT"), "sold at 2319.04, then bought at 2290.5");
  EXPECT_EQ(revisions.traded_since(between, "ETHUSDT"), "bought at 2290.5");
  EXPECT_EQ(revisions.traded_since(between, "BTCUSDT"), "");
  EXPECT_EQ(revisions.traded_since(0, "BTCUSDT"), "bought at 43000");
}

TEST(PairListRevisions, ARevisionIsReadOnlyWhenItIsWholeDigits) {
  EXPECT_EQ(parse_revision("42"), std::optional<int64_t>(42));
  for (const char* text : {"", "4x", " 4", "9223372036854775808"}) EXPECT_FALSE(parse_revision(text)) << text;
}

}  // namespace
}  // namespace quolva::testing
