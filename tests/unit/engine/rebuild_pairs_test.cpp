// rebuild_pairs: which state a pass carries over for a pair that is still listed.
#include <gtest/gtest.h>

#include "engine_fixture.h"

namespace quolva::testing {
namespace {

Vars_ex_ traded(const std::string& cur0, const std::string& cur1) {
  Vars_ex_ v;
  v.CURR0 = cur0;
  v.CURR1 = cur1;
  v.Alimvalue = 1;
  v.Satimvalue = 2;
  v.Maxprofit = 3;
  v.Count = 4;
  v.Limit_say = 2;
  v.Limitalt_say = 1;
  v.Limit_top = 5;
  v.Is_check_order_balance = false;
  v.Wait_order = 1;
  v.Orderid = 6'000'000'000;
  v.Value_sell = 7;
  v.Value_buy = 8;
  v.Fark_yuzde = 0.09f;
  v.Fark_yuzde_per = 0.1f;
  v.Log_info = "info";
  v.Log_err = "err";
  v.Log_opt = "opt";
  v.Err = true;
  v.Buynow = true;
  v.Sellnow = true;
  v.Virgul = 5;
  v.MinNotional = 10;
  v.Balance1 = "1";
  v.Amount_sell_str = 1;
  return v;
}

void expect_carried(const Vars_ex_& v) {
  EXPECT_EQ(v.Maxprofit, 3);
  EXPECT_EQ(v.Count, 4);
  EXPECT_EQ(v.Limit_say, 2);
  EXPECT_EQ(v.Limitalt_say, 1);
  EXPECT_EQ(v.Limit_top, 5);
  EXPECT_FALSE(v.Is_check_order_balance);
  EXPECT_EQ(v.Wait_order, 1);
  EXPECT_EQ(v.Orderid, 6'000'000'000);
  EXPECT_EQ(v.Value_sell, 7);
  EXPECT_EQ(v.Value_buy, 8);
  EXPECT_FLOAT_EQ(v.Fark_yuzde, 0.09f);
  EXPECT_FLOAT_EQ(v.Fark_yuzde_per, 0.1f);
  EXPECT_EQ(v.Log_info, "info");
  EXPECT_EQ(v.Log_err, "err");
  EXPECT_TRUE(v.Err);
}

void expect_fresh(const Vars_ex_& v) {
  EXPECT_EQ(v.Maxprofit, 0);
  EXPECT_EQ(v.Count, 0);
  EXPECT_EQ(v.Limit_say, 0);
  EXPECT_EQ(v.Limitalt_say, 0);
  EXPECT_EQ(v.Limit_top, 0);
  EXPECT_TRUE(v.Is_check_order_balance);
  EXPECT_EQ(v.Wait_order, 0);
  EXPECT_EQ(v.Orderid, 0);
  EXPECT_EQ(v.Value_sell, 0);
  EXPECT_EQ(v.Fark_yuzde, 0);
  EXPECT_EQ(v.Fark_yuzde_per, 0);
  EXPECT_EQ(v.Log_info, "");
  EXPECT_EQ(v.Log_err, "");
  EXPECT_FALSE(v.Err);
}

// Never carried: requests, the order-status line, and what the pass fetches again.
void expect_pass_fields(const Vars_ex_& v, const Exchange_& r) {
  EXPECT_FLOAT_EQ(v.Alimvalue, r.Buyvalue);
  EXPECT_FLOAT_EQ(v.Satimvalue, r.Sellvalue);
  EXPECT_FLOAT_EQ(v.KAR, r.Profit);
  EXPECT_FLOAT_EQ(v.NOISE, r.Noise);
  EXPECT_EQ(v.Amount_sell, r.Amountsell);
  EXPECT_EQ(v.Amount_buy, r.Amountbuy);
  EXPECT_EQ(v.Order_paused, r.Disabled);
  EXPECT_FALSE(v.Buynow);
  EXPECT_FALSE(v.Sellnow);
  EXPECT_EQ(v.Log_opt, "");
  EXPECT_EQ(v.Virgul, 0);
  EXPECT_EQ(v.MinNotional, 0);
  EXPECT_EQ(v.Balance1, "");
  EXPECT_EQ(v.Amount_sell_str, 0);
  EXPECT_EQ(v.Version, VERSION);
}

TEST(RebuildPairs, KeptPairCarriesItsTradingStateAndTakesSettingsFromTheRow) {
  Exchange_ r = row("Btc", "usdT", "sell", 30000, 31000, 1.5f, 0.2f);
  r.Disabled = true;
  const auto pairs = rebuild_pairs({r}, {traded("ETH", "USDT"), traded("BTC", "USDT")});
  ASSERT_EQ(pairs.size(), 1u);
  EXPECT_EQ(pairs[0].CURR0, "BTC");
  EXPECT_EQ(pairs[0].CURR1, "USDT");
  EXPECT_EQ(pairs[0].Progress, 2);
  expect_carried(pairs[0]);
  expect_pass_fields(pairs[0], r);
}

TEST(RebuildPairs, RenamedCurrencyStartsFresh) {
  const Exchange_ r = row("btc", "busd", "buy", 30000, 31000);
  const auto pairs = rebuild_pairs({r}, {traded("BTC", "USDT")});
  ASSERT_EQ(pairs.size(), 1u);
  EXPECT_EQ(pairs[0].Progress, 1);
  expect_fresh(pairs[0]);
  expect_pass_fields(pairs[0], r);
}

TEST(RebuildPairs, DuplicatedRowGivesTwoRecordsWithTheSameOldState) {
  Vars_ex_ second = traded("BTC", "USDT");
  second.Count = 99;  // only the first match is carried
  const std::vector<Exchange_> rows = {row("btc", "usdt", "sell", 1), row("BTC", "USDT", "buy", 2)};
  const auto pairs = rebuild_pairs(rows, {traded("BTC", "USDT"), second});
  ASSERT_EQ(pairs.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    expect_carried(pairs[i]);
    expect_pass_fields(pairs[i], rows[i]);
  }
}

TEST(RebuildPairs, ProgressIsExactLowerCaseText) {
  const std::pair<const char*, int> cases[] = {{"buy", 1}, {"sell", 2}, {"Buy", 0}, {"SELL", 0}, {"", 0}, {"buy ", 0}};
  for (const auto& [text, progress] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(rebuild_pairs({row("btc", "usdt", text)}, {}).at(0).Progress, progress);
  }
}

}  // namespace
}  // namespace quolva::testing
