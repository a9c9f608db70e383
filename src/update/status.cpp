#include "update/status.h"

#include <cstdio>
#include <fstream>
#include <sstream>
#include <vector>

namespace quolva::update {

std::mutex status_mutex;
int update_state = 0;
std::string update_status_text;

std::string consume_update_marker(const std::string& path, const std::string& version) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::ostringstream content;
  content << in.rdbuf();
  in.close();
  std::string text = content.str();
  if (text.ends_with("\r\n")) {
    text.resize(text.size() - 2);
  } else if (text.ends_with('\n')) {
    text.pop_back();
  }

  std::string info = text + ",Current Version is: " + version;
  std::vector<std::string> pieces;
  std::size_t start = 0;
  for (std::size_t comma; (comma = info.find(',', start)) != std::string::npos; start = comma + 1) {
    pieces.push_back(info.substr(start, comma - start));
  }
  pieces.push_back(info.substr(start));

  // "<code>,<message>" gives three pieces. A marker without a comma has only two: the
  // note is then the version alone rather than a failed start.
  std::string note = pieces.size() >= 3 ? pieces[1] + ", " + pieces[2] : pieces.back();
  {
    std::lock_guard lock(status_mutex);
    update_state = 4;
    update_status_text = info;
  }
  std::remove(path.c_str());
  return note;
}

}  // namespace quolva::update
