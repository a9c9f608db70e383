// funcs: the two number helpers of order sizing.
#pragma once

#include <string>
#include <string_view>

namespace funcs {

// decimal_places: the decimal places encoded in an exchange quantity text such as
// "0.00100000" (3): position of the first '1' less one when a '.' comes before it,
// else 0. "" gives 0, "1" gives -1, "0.00500000" gives 0.
int decimal_places(std::string_view text);

// cut_to_decimals: `value` cut (never rounded) to at most `places` decimals, in plain
// notation with no exponent and no padding zeros; places < 1 drops the point and
// everything after it. (1.23456789, 5) -> "1.23456", (2.999, 0) -> "2",
// (25000000, 0) -> "25000000", (0.00005, 8) -> "0.00005".
std::string cut_to_decimals(double value, int places);

}  // namespace funcs
