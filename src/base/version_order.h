// The order of version texts, shared by the daemon (a release must be newer than the
// running version) and the launcher (a packaged program must be newer than ./quolva).
#pragma once

#include <optional>
#include <string_view>

namespace quolva {

// Orders two version texts: "<n>.<n>..." optionally followed by one blank and a build
// stamp ("1.1.5 260923T1608"). The numbers are compared in turn, a missing one counting
// as 0, then the digit runs of the stamp the same way (no stamp: all 0). Negative, 0 or
// positive as `a` is older than, the same as or newer than `b`; nothing when either
// text is not of that form.
std::optional<int> compare_versions(std::string_view a, std::string_view b);

}  // namespace quolva
