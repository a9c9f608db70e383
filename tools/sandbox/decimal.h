// The sandbox counts in the program's own fixed-point units (exchange/decimal_units.h).
#pragma once

#include "exchange/decimal_units.h"

namespace sandbox {

using quolva::exchange::divide_units;
using quolva::exchange::format_units;
using quolva::exchange::kUnitsPerOne;
using quolva::exchange::multiply_units;
using quolva::exchange::parse_units;

}  // namespace sandbox
