// DepthDecoder::decode against boost::json::parse of the same text: the parse
// alone is the floor, so the ratio shows what the walk and the copies cost.
#include <string>

#include <benchmark/benchmark.h>
#include <boost/json/parse.hpp>

#include "exchange/depth_message.h"

namespace {

// A live-sized 5-level message with the exchange's eight-decimal texts.
const std::string kMessage =
    R"({"stream":"btcusdt@depth5","data":{"lastUpdateId":40120382731,"bids":[)"
    R"(["43250.12000000","0.51230000"],["43250.11000000","0.00230000"],)"
    R"(["43249.87000000","1.20000000"],["43249.50000000","0.04810000"],)"
    R"(["43248.02000000","3.00000000"]],"asks":[)"
    R"(["43250.13000000","0.10000000"],["43250.50000000","0.75310000"],)"
    R"(["43251.00000000","2.00000000"],["43251.44000000","0.00120000"],)"
    R"(["43252.90000000","5.12340000"]]}})";

void BM_DepthMessage_ours(benchmark::State& state) {
  quolva::exchange::DepthDecoder decoder;
  for (auto _ : state) {
    auto kind = decoder.decode(kMessage);
    benchmark::DoNotOptimize(kind);
    benchmark::DoNotOptimize(decoder.event());
  }
  if (decoder.event().bids.size() != 5 || decoder.event().asks.size() != 5) state.SkipWithError("parse failed");
}

void BM_DepthMessage_boost_json_only(benchmark::State& state) {
  for (auto _ : state) {
    boost::json::value value = boost::json::parse(kMessage);
    benchmark::DoNotOptimize(value);
  }
}

BENCHMARK(BM_DepthMessage_ours)->Name("BM_DepthMessage/ours");
BENCHMARK(BM_DepthMessage_boost_json_only)->Name("BM_DepthMessage/boost_json_only");

}  // namespace
