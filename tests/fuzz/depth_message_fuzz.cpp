// Stream messages come from the network: any bytes must give an event, an error or
// nothing, never a crash.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "exchange/depth_message.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  quolva::exchange::DepthEvent event;
  std::string error;
  quolva::exchange::parse_depth_message(std::string_view(reinterpret_cast<const char*>(data), size), event,
                                error);
  return 0;
}
