#include "base/version_order.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <vector>

namespace quolva {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The digit runs of `text` as numbers; nothing when one does not fit 64 bits.
std::optional<std::vector<uint64_t>> numbers_in(std::string_view text) {
  std::vector<uint64_t> numbers;
  for (std::size_t i = 0; i < text.size();) {
    if (!is_digit(text[i])) {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < text.size() && is_digit(text[end])) ++end;
    uint64_t n = 0;
    if (std::from_chars(text.data() + i, text.data() + end, n).ec != std::errc()) return std::nullopt;
    numbers.push_back(n);
    i = end;
  }
  return numbers;
}

int compare_numbers(const std::vector<uint64_t>& a, const std::vector<uint64_t>& b) {
  for (std::size_t i = 0; i < std::max(a.size(), b.size()); ++i) {
    const uint64_t x = i < a.size() ? a[i] : 0;
    const uint64_t y = i < b.size() ? b[i] : 0;
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

// "1.1.5 260923T1608" as its numbers (1, 1, 5) and its stamp's digit runs (260923,
// 1608); nothing when the text is not of that form.
struct VersionParts {
  std::vector<uint64_t> numbers;
  std::vector<uint64_t> stamp;
};

std::optional<VersionParts> version_parts(std::string_view text) {
  const std::size_t blank = text.find(' ');
  const std::string_view numbers = text.substr(0, blank);
  const std::string_view stamp = blank == std::string_view::npos ? std::string_view() : text.substr(blank + 1);
  if (blank != std::string_view::npos && (stamp.empty() || stamp.find(' ') != std::string_view::npos)) {
    return std::nullopt;
  }
  // Digits separated by single dots, starting and ending with a digit.
  if (numbers.empty() || !is_digit(numbers.front()) || !is_digit(numbers.back()) ||
      numbers.find("..") != std::string_view::npos ||
      !std::all_of(numbers.begin(), numbers.end(), [](char c) { return is_digit(c) || c == '.'; })) {
    return std::nullopt;
  }
  auto n = numbers_in(numbers);
  auto s = numbers_in(stamp);
  if (!n || !s) return std::nullopt;
  return VersionParts{std::move(*n), std::move(*s)};
}

}  // namespace

std::optional<int> compare_versions(std::string_view a, std::string_view b) {
  const auto x = version_parts(a);
  const auto y = version_parts(b);
  if (!x || !y) return std::nullopt;
  if (int c = compare_numbers(x->numbers, y->numbers); c != 0) return c;
  return compare_numbers(x->stamp, y->stamp);
}

}  // namespace quolva
