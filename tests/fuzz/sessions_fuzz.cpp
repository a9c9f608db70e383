// The sessions file is read at every start and may be left torn or edited: any text
// must read or be refused, and a table that reads must be written back as a text that
// reads as the same table.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "web/sessions.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto file = quolva::web::parse_sessions_file(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!file.ok()) return 0;
  auto again = quolva::web::parse_sessions_file(quolva::web::sessions_file_text(file.value()));
  if (!again.ok() || !(again.value() == file.value())) std::abort();
  return 0;
}
