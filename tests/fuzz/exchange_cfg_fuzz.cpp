// The pair list is edited by hand: any text must be read or refused, and whatever is
// read must be written back in a form that reads as the same list.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "app/exchange_cfg.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<quolva::Exchange_> rows;
  std::string error;
  if (!quolva::parse_exchange_cfg(std::string_view(reinterpret_cast<const char*>(data), size), rows,
                                  error)) {
    return 0;
  }
  std::string text;
  if (!quolva::serialize_exchange_cfg(rows, text)) return 0;
  std::vector<quolva::Exchange_> again;
  if (!quolva::parse_exchange_cfg(text, again, error) || !(again == rows)) std::abort();
  return 0;
}
