// A recording line is read back by the replay, from files that a power cut may have
// cut short or an operator may have edited: any line must parse or be refused, and a
// line that parses must be written back as a line that parses to the same event.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "engine/depth_recording.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  auto event = quolva::parse_recording_line(line);
  if (!event.ok()) {
    if (event.error().text.empty()) std::abort();  // a refusal must say why
    return 0;
  }
  const std::string written = quolva::recording_line(event.value().event, event.value().time_ms);
  auto again = quolva::parse_recording_line(written);
  if (!again.ok()) std::abort();
  if (quolva::recording_line(again.value().event, again.value().time_ms) != written) std::abort();
  return 0;
}
