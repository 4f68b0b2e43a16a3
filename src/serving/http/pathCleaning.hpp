// Request paths: canonical form and the redirect target for paths not in it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace brontavel {

// The canonical form of a decoded path: rooted, no doubled slashes, no "." or ".." segments
// (".." above the root stays at the root), and a trailing slash kept when the path had one.
std::string cleanPath(std::string_view path);

// Whether `path` is in that form already (cleanPath would return it unchanged), found without
// building anything.
bool isCleanPath(std::string_view path);

// Percent-encodes every byte that may not stand literally in a URL path ("/" is kept), so the
// result can never be read as a scheme-relative URL ("//host" or "/\host") or break a header.
std::string encodePath(std::string_view path);

// Location for a request whose path was not clean: the cleaned path, encoded, then the raw
// query unchanged when the request had one (any control byte or blank in it escaped).
std::string redirectLocation(std::string_view cleanedPath, std::optional<std::string_view> rawQuery);

}  // namespace brontavel
