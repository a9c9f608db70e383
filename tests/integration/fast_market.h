// A fast market of three pairs against the sandbox, for the tests that need many
// fills in a short run (the kill soaks, the power-cut test): the scenario, each
// pair's starting side and the pair list that starts them there.
#pragma once

#include <map>
#include <string>

namespace testing_support {

inline const std::string kFastMarket =
    R"({"tick_ms":20,"walk_step_pct":0.4,"ping_ms":20000,)"
    R"("balances":{"BTC":"0.05","ETH":"1","BNB":"2","USDT":"3000"}})";
inline const std::map<std::string, std::string> kFastMarketStartSide = {
    {"BTCUSDT", "sell"}, {"ETHUSDT", "buy"}, {"BNBUSDT", "sell"}};
inline const std::string kFastMarketPairs =
    R"([{"cur0":"BTC","cur1":"USDT","progress":"sell","buyvalue":43000,"profit":0.05,"noise":0.02,"amountbuy":30,"amountsell":100},)"
    R"({"cur0":"ETH","cur1":"USDT","progress":"buy","sellvalue":2300,"profit":0.05,"noise":0.02,"amountbuy":30,"amountsell":100},)"
    R"({"cur0":"BNB","cur1":"USDT","progress":"sell","buyvalue":310,"profit":0.05,"noise":0.02,"amountbuy":30,"amountsell":100}])";

}  // namespace testing_support
