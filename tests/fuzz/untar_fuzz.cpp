// A release archive comes from the download server: any bytes must unpack or be
// refused, never crash, and never leave anything outside the target directory.
//
// The input is the tar stream itself, compressed here before it is unpacked: a
// mutation of compressed bytes almost never gets past bzip2's checks, so the tar
// entries, the path rules, the links and the caps would never see a mutated header.
#include <stdlib.h>

#include <bzlib.h>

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

std::string bzip2(const uint8_t* data, size_t size) {
  // bzip2's own bound for the worst case: 1 % and 600 bytes over the input.
  unsigned int packed_size = static_cast<unsigned int>(size + size / 100 + 601);
  std::string packed(packed_size, '\0');
  if (BZ2_bzBuffToBuffCompress(packed.data(), &packed_size, const_cast<char*>(reinterpret_cast<const char*>(data)),
                               static_cast<unsigned int>(size), 1, 0, 0) != BZ_OK) {
    std::abort();
  }
  packed.resize(packed_size);
  return packed;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const fs::path archive = work_dir() / "dl.tar.bz2";
  const fs::path target = work_dir() / "tmp";
  {
    const std::string packed = bzip2(data, size);
    std::ofstream out(archive, std::ios::binary | std::ios::trunc);
    out.write(packed.data(), std::streamsize(packed.size()));
  }
  fs::remove_all(target);
  fs::create_directory(target);
  // As an archive without a good signature: the stricter limits, and the one a peer
  // without the release key can make.
  const quolva::Status unpacked = quolva::update::untar(target.string(), archive.string(), false);
  if (!unpacked.ok() && unpacked.error().text.empty()) std::abort();  // a refusal must say why
  for (const auto& entry : fs::directory_iterator(work_dir())) {
    if (entry.path() != archive && entry.path() != target) std::abort();  // written outside the target
  }
  fs::remove_all(target);
  return 0;
}
