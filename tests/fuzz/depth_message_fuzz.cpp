// Stream messages come from the network: any bytes must give an event, an error or
// nothing, never a crash.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "exchange/depth_message.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // One decoder for the whole run, as a connection keeps one: what a message leaves
  // in the reused event must not trip the next.
  static quolva::exchange::DepthDecoder decoder;
  (void)decoder.decode(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
