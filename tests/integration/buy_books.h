// Books that make a pair on the buy side place a BUY market order, for the tests that
// drive one through the sandbox's /sandbox/depth.
#pragma once

#include <vector>

namespace testing_support {

// Books on the buy side, last sell 43000, minimum profit 1 %, noise 0.5 %: the first ask sets the
// trough, three asks below it move the trough to 41280 (profit 4 %, band 3.5 %), and
// three asks back above it with the profit inside 1..3.5 % buy at the third, 41800.
struct Book {
  const char* bid;
  const char* ask;
};
inline const std::vector<Book> kBuyBooks = {
    {"42569", "42570"}, {"42139", "42140"}, {"41709", "41710"}, {"41279", "41280"},
    {"41599", "41600"}, {"41699", "41700"}, {"41799", "41800"},
};
inline constexpr double kBuyAsk = 41800;

}  // namespace testing_support
