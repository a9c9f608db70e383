// A release archive comes from the download server: any bytes must unpack or be
// refused, never crash, and never leave anything outside the target directory.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "update/untar.h"

namespace fs = std::filesystem;

namespace {

// A working directory of this process: the archive and the target "tmp" beside it.
const fs::path& work_dir() {
  static const fs::path dir = [] {
    std::string name = (fs::temp_directory_path() / "quolva-untar-fuzz-XXXXXX").string();
    if (::mkdtemp(name.data()) == nullptr) std::abort();
    return fs::path(name);
  }();
  return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const fs::path archive = work_dir() / "dl.tar.bz2";
  const fs::path target = work_dir() / "tmp";
  {
    std::ofstream out(archive, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), std::streamsize(size));
  }
  fs::remove_all(target);
  fs::create_directory(target);
  const quolva::Status unpacked = quolva::update::untar(target.string(), archive.string(), false);
  if (!unpacked.ok() && unpacked.error().text.empty()) std::abort();  // a refusal must say why
  for (const auto& entry : fs::directory_iterator(work_dir())) {
    if (entry.path() != archive && entry.path() != target) std::abort();  // written outside the target
  }
  fs::remove_all(target);
  return 0;
}
