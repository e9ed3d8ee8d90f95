/*
 * Compares version texts by splitting them into numeric parts. is_newer decides whether a
 * manifest's version beats the running one and converts each part with version_part.
 */
#include "app/update/version.h"

#include <algorithm>
#include <limits>
#include <vector>

namespace lockwell::update {
namespace {

std::vector<std::uint64_t> parts_of(std::string_view version) {
  std::vector<std::uint64_t> parts;
  std::size_t start = 0;
  // The loop runs one past the end so the last part is pushed: "0.2.0-1" gives 0, 2, 0, 1. Empty
  // parts, as in "" or "1..2", count as 0.
  for (std::size_t i = 0; i <= version.size(); ++i) {
    if (i == version.size() || version[i] == '.' || version[i] == '-' || version[i] == '+') {
      parts.push_back(version_part(version.substr(start, i - start)));
      start = i + 1;
    }
  }
  return parts;
}

}  // namespace

std::uint64_t version_part(std::string_view part) {
  if (part.starts_with('+')) part.remove_prefix(1);
  if (part.empty()) return 0;
  std::uint64_t value = 0;
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  for (char c : part) {
    if (c < '0' || c > '9') return 0;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests value * 10 + digit <= max without overflowing. Twenty 9s exceed 64 bits, so that part
    // becomes 0.
    if (value > (kMax - digit) / 10) return 0;
    value = value * 10 + digit;
  }
  return value;
}

bool is_newer(std::string_view offered, std::string_view current) {
  while (offered.starts_with('v')) offered.remove_prefix(1);
  const auto a = parts_of(offered);
  const auto b = parts_of(current);
  // Example: "v0.3" against "0.2.9" compares 0,3 with 0,2,9 and stops at 3 > 2. Equal parts
  // throughout return false.
  for (std::size_t i = 0; i < std::max(a.size(), b.size()); ++i) {
    const std::uint64_t x = i < a.size() ? a[i] : 0;
    const std::uint64_t y = i < b.size() ? b[i] : 0;
    if (x != y) return x > y;
  }
  return false;
}

}  // namespace lockwell::update
