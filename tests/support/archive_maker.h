// Builds bzip2-compressed tar archives in memory for the update tests, with
// libarchive's writer, so each test states the entries it needs (including ones no
// honest release holds).
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <vector>

#include <archive.h>
#include <archive_entry.h>

namespace test_archives {

enum class Format { kUstar, kPax, kGnu };

struct Entry {
  mode_t type = AE_IFREG;  // AE_IFREG, AE_IFDIR, AE_IFLNK; a hard link is AE_IFREG with `link`
  std::string name;
  std::string content;     // regular files
  std::string link;        // symbolic link target, or the hard link's original
  mode_t perm = 0644;
};

inline Entry dir(std::string name) { return {AE_IFDIR, std::move(name), "", "", 0755}; }
inline Entry file(std::string name, std::string content, mode_t perm = 0644) {
  return {AE_IFREG, std::move(name), std::move(content), "", perm};
}
inline Entry symbolic_link(std::string name, std::string target) { return {AE_IFLNK, std::move(name), "", std::move(target)}; }
inline Entry hard_link(std::string name, std::string original) {
  return {AE_IFREG, std::move(name), "", std::move(original)};
}

// `size` bytes that bzip2 cannot shrink (a fixed pseudo-random sequence), for content
// that must unpack to about the archive's own size, as a real program does.
inline std::string incompressible(std::size_t size) {
  std::string bytes(size, '\0');
  uint32_t x = 2463534242u;
  for (char& c : bytes) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = char(x & 0xff);
  }
  return bytes;
}

// The archive's bytes; `bzip2` false gives a plain tar.
inline std::string make(const std::vector<Entry>& entries, Format format = Format::kUstar, bool bzip2 = true) {
  std::vector<char> buffer(std::size_t(4) << 20);
  std::size_t used = 0;
  archive* a = archive_write_new();
  if (bzip2) archive_write_add_filter_bzip2(a);
  switch (format) {
    case Format::kUstar: archive_write_set_format_ustar(a); break;
    case Format::kPax: archive_write_set_format_pax(a); break;
    case Format::kGnu: archive_write_set_format_gnutar(a); break;
  }
  archive_write_open_memory(a, buffer.data(), buffer.size(), &used);
  for (const Entry& e : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.name.c_str());
    archive_entry_set_filetype(entry, e.type);
    archive_entry_set_perm(entry, e.perm);
    if (e.type == AE_IFLNK) archive_entry_set_symlink(entry, e.link.c_str());
    if (e.type == AE_IFREG && !e.link.empty()) archive_entry_set_hardlink(entry, e.link.c_str());
    if (e.type == AE_IFREG && e.link.empty()) archive_entry_set_size(entry, la_int64_t(e.content.size()));
    archive_write_header(a, entry);
    if (!e.content.empty()) archive_write_data(a, e.content.data(), e.content.size());
    archive_entry_free(entry);
  }
  archive_write_close(a);
  archive_write_free(a);
  return std::string(buffer.data(), used);
}

}  // namespace test_archives
