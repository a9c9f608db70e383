// Recording the depth stream without trading: the public stream and the public
// exchange information need no API key.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace quolva {

// `quolva record --pairs FILE DIR [--limit-mb N] [--seconds N] [--api-url URL]
// [--stream-url URL]`: records the public depth stream of the listed pairs into DIR
// until interrupted (or for N seconds), with the public exchange information beside
// it. No API key is needed.
int run_record_command(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace quolva
