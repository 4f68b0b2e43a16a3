// Query-string decoding as handlers see it.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "serving/limits.hpp"

namespace brontavel {

using serving::maxQueryPairs;  // more pairs than this and the query is not decoded at all

// Percent-decodes `text`, reading "+" as a blank when `plusIsSpace`; nullopt when an escape is
// malformed (a "%" not followed by two hex digits).
std::optional<std::string> percentDecode(std::string_view text, bool plusIsSpace);

// The first value given for `name` in the raw query: pairs are cut at "&", empty pairs and
// pairs holding ";" or a malformed escape are skipped, name and value split at the first "=".
// nullopt when the name is absent or the query has more than maxQueryPairs pairs.
std::optional<std::string> queryValue(std::string_view rawQuery, std::string_view name);

}  // namespace brontavel
