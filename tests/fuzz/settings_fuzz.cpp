// config.cfg is written by hand: any text must be read or refused with a message.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "app/settings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto settings = quolva::parse_settings(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!settings.ok() && settings.error().text.empty()) std::abort();  // a refusal must say why
  return 0;
}
