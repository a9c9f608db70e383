// The pair list is edited by hand: any text must be read or refused, and whatever is
// read must be written back in a form that reads as the same list.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "app/exchange_cfg.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<quolva::PairConfig> rows;
  std::string error;
  if (!quolva::parse_pair_list(std::string_view(reinterpret_cast<const char*>(data), size), rows,
                                  error)) {
    return 0;
  }
  std::string text;
  if (!quolva::pair_list_text(rows, text)) return 0;
  std::vector<quolva::PairConfig> again;
  if (!quolva::parse_pair_list(text, again, error) || !(again == rows)) std::abort();
  return 0;
}
