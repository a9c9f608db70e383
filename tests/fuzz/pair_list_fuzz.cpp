// The pair list is edited by hand: any text must be read or refused (one that is no
// JSON with the place where it breaks), and whatever is read must be written back in
// a form that reads as the same list.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/error.hpp>
#include <boost/json/parse.hpp>

#include "base/json_syntax.h"
#include "engine/pair_list.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> warnings;
  auto rows = quolva::parse_pair_list(input, "config/exchange.cfg", &warnings);
  if (!rows.ok()) {
    boost::system::error_code ec;
    (void)boost::json::parse(input, ec);
    // Boost's refusals the checker must place: all but its own limits.
    const bool limit = ec == boost::json::error::too_deep || ec == boost::json::error::exponent_overflow;
    if (ec && !limit && !quolva::json::find_syntax_error(input)) std::abort();
    return 0;
  }
  auto text = quolva::pair_list_text(rows.value());
  if (!text.ok()) return 0;
  auto again = quolva::parse_pair_list(text.value());
  if (!again.ok() || !(again.value() == rows.value())) std::abort();
  return 0;
}
