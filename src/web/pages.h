// The page files of src/web/pages, compiled into the program by a build step.
#pragma once

#include <cstddef>
#include <string_view>

namespace quolva::web {

struct PageFile {
  std::string_view name;  // the file name, e.g. "dashboard.html"
  std::string_view text;
};

extern const PageFile kPages[];
extern const std::size_t kPageCount;

// The text of page file `name`; empty when there is no such file.
inline std::string_view page_file(std::string_view name) {
  for (std::size_t i = 0; i < kPageCount; ++i) {
    if (kPages[i].name == name) return kPages[i].text;
  }
  return {};
}

}  // namespace quolva::web
