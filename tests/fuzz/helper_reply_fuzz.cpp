// The update helper downloads from the network and answers the daemon over a pipe: a
// helper that was fooled may say anything. Any output must read as an outcome or be
// refused with the page's message.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "update/helper_protocol.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte picks the job whose answer the rest is read as.
  const auto command = data[0] % 2 == 0 ? quolva::update::HelperCommand::kCheck : quolva::update::HelperCommand::kDownload;
  const std::string_view output(reinterpret_cast<const char*>(data) + 1, size - 1);
  auto outcome = quolva::update::read_helper_output(command, output);
  if (!outcome.ok() && outcome.error().text.rfind("The update helper sent an answer that cannot be read", 0) != 0) {
    std::abort();
  }
  return 0;
}
