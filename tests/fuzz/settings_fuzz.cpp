// config.cfg is written by hand: any text must be read or refused with a message.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "app/settings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  quolva::Settings settings;
  std::string error;
  if (!quolva::parse_settings(std::string(reinterpret_cast<const char*>(data), size), settings, error) &&
      error.empty()) {
    std::abort();  // a refusal must say why
  }
  return 0;
}
