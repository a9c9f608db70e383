// Reading the exchange's decimal texts.
#pragma once

#include <optional>
#include <string_view>

namespace quolva {

// The text as a 32-bit float, or nothing when it is not wholly a finite number
// (infinity and not-a-number count as unreadable, as does an out-of-range value).
std::optional<float> parse_float32(std::string_view text);

// The text as a 64-bit float; a text that does not read as a finite number gives 0.
double parse_float64_or_zero(std::string_view text);

}  // namespace quolva
