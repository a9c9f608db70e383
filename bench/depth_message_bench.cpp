// DepthDecoder::decode against boost::json::parse of the same text: the parse
// alone is the floor, so the ratio shows what the walk and the copies cost.
#include <string>

#include <benchmark/benchmark.h>
#include <boost/json/parse.hpp>

#include "depth_message_sample.h"
#include "exchange/depth_message.h"

namespace {

void BM_DepthMessage_ours(benchmark::State& state) {
  quolva::exchange::DepthDecoder decoder;
  for (auto _ : state) {
    auto kind = decoder.decode(kDepthMessageSample);
    benchmark::DoNotOptimize(kind);
    benchmark::DoNotOptimize(decoder.event());
  }
  if (decoder.event().bids.size() != 5 || decoder.event().asks.size() != 5) state.SkipWithError("parse failed");
}

void BM_DepthMessage_boost_json_only(benchmark::State& state) {
  for (auto _ : state) {
    boost::json::value value = boost::json::parse(kDepthMessageSample);
    benchmark::DoNotOptimize(value);
  }
}

BENCHMARK(BM_DepthMessage_ours)->Name("BM_DepthMessage/ours");
BENCHMARK(BM_DepthMessage_boost_json_only)->Name("BM_DepthMessage/boost_json_only");

}  // namespace
