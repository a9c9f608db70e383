// The order journal is read back after a crash or a power cut, so its file may hold
// anything a torn write leaves: any bytes must load, and what loaded must survive the
// rewrite the daemon does at start (the same pending orders and armed ids again).
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "engine/order_journal.h"

namespace fs = std::filesystem;

namespace {

const fs::path& work_dir() {
  static const fs::path dir = [] {
    std::string name = (fs::temp_directory_path() / "quolva-journal-fuzz-XXXXXX").string();
    if (::mkdtemp(name.data()) == nullptr) std::abort();
    return fs::path(name);
  }();
  return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string path = (work_dir() / "orders.journal").string();
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), std::streamsize(size));
  }
  quolva::OrderJournal journal(path);
  if (!journal.load().ok()) std::abort();  // the file exists and is readable
  if (!journal.compact().ok()) std::abort();
  quolva::OrderJournal again(path);
  if (!again.load().ok() || again.skipped_lines() != 0) std::abort();
  if (again.pending() != journal.pending() || again.armed() != journal.armed()) std::abort();
  return 0;
}
