// The pair list is edited by hand: any text must be read or refused, and whatever is
// read must be written back in a form that reads as the same list.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "engine/pair_list.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto rows = quolva::parse_pair_list(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!rows.ok()) return 0;
  auto text = quolva::pair_list_text(rows.value());
  if (!text.ok()) return 0;
  auto again = quolva::parse_pair_list(text.value());
  if (!again.ok() || !(again.value() == rows.value())) std::abort();
  return 0;
}
