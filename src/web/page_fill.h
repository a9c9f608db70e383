// Filling a page text's placeholders (values escaped with base/html.h's html_escape
// where they go into the markup). Pure functions: any thread.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quolva::web {

// `text` with each placeholder "{{.Name}}" replaced by the value given for Name in
// `values` (inserted as it is: the caller escapes it for its place). The data fields
// "Web_json" and "Web_curr_json" without a value become the empty JSON string literal
// "\"\""; any other unnamed placeholder becomes the empty text.
std::string fill_page(std::string_view text, const std::vector<std::pair<std::string_view, std::string>>& values);

}  // namespace quolva::web
