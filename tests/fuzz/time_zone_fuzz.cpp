// The operator's time zone is read from the system's zone files (TZif): any bytes in
// such a file must load or be refused, and what it loads must be usable.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/time_zone.h"

namespace fs = std::filesystem;

namespace {

const fs::path& work_dir() {
  static const fs::path dir = [] {
    std::string name = (fs::temp_directory_path() / "quolva-zone-fuzz-XXXXXX").string();
    if (::mkdtemp(name.data()) == nullptr) std::abort();
    return fs::path(name);
  }();
  return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  {
    std::ofstream out(work_dir() / "Zone", std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), std::streamsize(size));
  }
  auto zone = quolva::TimeZone::load("Zone", work_dir().string());
  if (!zone.ok()) {
    if (zone.error().text.empty()) std::abort();  // a refusal must say why
    return 0;
  }
  // Moments from 1900 to 2200 through the offsets and the day arithmetic the profit
  // figures use: an offset read from the file may be any 32-bit figure, and no
  // figure may overflow.
  for (int64_t utc_s = -2208988800; utc_s < 7258118400; utc_s += 86400 * 97 + 3607) {
    const int64_t day = zone.value().day_of(utc_s * 1000);
    (void)zone.value().day_start_ms(day);
  }
  return 0;
}
