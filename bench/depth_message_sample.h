// A live-sized 5-level depth message with the exchange's eight-decimal texts: the input
// of the decode benchmarks and the reference the others are measured against.
#pragma once

#include <string>

inline const std::string kDepthMessageSample =
    R"({"stream":"btcusdt@depth5","data":{"lastUpdateId":40120382731,"bids":[)"
    R"(["43250.12000000","0.51230000"],["43250.11000000","0.00230000"],)"
    R"(["43249.87000000","1.20000000"],["43249.50000000","0.04810000"],)"
    R"(["43248.02000000","3.00000000"]],"asks":[)"
    R"(["43250.13000000","0.10000000"],["43250.50000000","0.75310000"],)"
    R"(["43251.00000000","2.00000000"],["43251.44000000","0.00120000"],)"
    R"(["43252.90000000","5.12340000"]]}})";
