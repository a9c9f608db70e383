// The launcher's own lines, on standard error (the service's journal):
//   2024-03-05 09:05:07 quolva-launcher: <text>
#pragma once

#include <string_view>

namespace quolva::launcher {

// Writes one line, with one write so that it never mixes with the daemon's output.
void say(std::string_view text);

}  // namespace quolva::launcher
