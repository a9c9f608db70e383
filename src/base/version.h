// The program's version, shown in the banner, by -ver, on the dashboard and in the
// update check.
#pragma once

namespace quolva {

inline constexpr const char* kVersion = "1.1.5 260923T1608";

}  // namespace quolva
