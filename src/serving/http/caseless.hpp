#pragma once

#include <algorithm>
#include <string_view>

namespace brontavel {

// ASCII case-insensitive equality. Beast 1.81's iequals reads one byte past the end of its
// arguments once they differ in case, so it is not used on request bytes.
inline bool equalsCaseless(std::string_view a, std::string_view b) {
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return lower(x) == lower(y); });
}

}  // namespace brontavel
