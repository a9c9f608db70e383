/*
 * Copies a page text in one pass from left to right, swapping placeholders for their values.
 */
#include "web/page_fill.h"

namespace quolva::web {

std::string fill_page(std::string_view text, const std::vector<std::pair<std::string_view, std::string>>& values) {
  std::string out;
  out.reserve(text.size() + 1024);
  size_t pos = 0;
  for (;;) {
    const size_t open = text.find("{{.", pos);
    // A missing opening also sets `close` to npos, so one test ends the loop; an unclosed
    // placeholder is copied as plain text.
    const size_t close = open == std::string_view::npos ? open : text.find("}}", open + 3);
    if (close == std::string_view::npos) break;
    out.append(text.substr(pos, open - pos));
    const std::string_view name = text.substr(open + 3, close - open - 3);
    bool found = false;
    for (const auto& [key, value] : values) {
      if (key == name) {
        // Values are not scanned again, so "{{." inside one stays literal.
        out += value;
        found = true;
        break;
      }
    }
    if (!found && (name == "Web_json" || name == "Web_curr_json")) out += "\"\"";
    pos = close + 2;
  }
  out.append(text.substr(pos));
  return out;
}

}  // namespace quolva::web
