// Splitting a request target into path and query: origin and absolute forms only.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "serving/http/routing.hpp"

namespace brontavel {
namespace {

// The target on the heap at its exact length, so ASan sees any read past its end.
std::optional<RequestTarget> splitExact(std::string_view text) {
  auto bytes = std::make_unique<char[]>(text.size());
  std::copy(text.begin(), text.end(), bytes.get());
  auto split = splitTarget({bytes.get(), text.size()});
  if (!split) return std::nullopt;
  // Copy out before the bytes go.
  static thread_local std::string path, query;
  path = split->path;
  query = split->query.value_or("");
  return RequestTarget{path, split->query ? std::optional<std::string_view>{query} : std::nullopt};
}

TEST(SplitTarget, OriginAndAbsoluteFormsOnly) {
  EXPECT_EQ(splitExact("/download?bytes=1")->path, "/download");
  EXPECT_EQ(splitExact("/download?bytes=1")->query, "bytes=1");
  EXPECT_EQ(splitExact("/download")->query, std::nullopt);
  EXPECT_EQ(splitExact("HTTP://host/download?x")->path, "/download");
  EXPECT_EQ(splitExact("HTTP://")->path, "/");
  EXPECT_EQ(splitExact("http://host?q=1")->query, "q=1");
  EXPECT_EQ(splitExact("Http:/"), std::nullopt);
  EXPECT_EQ(splitExact("*"), std::nullopt);
  EXPECT_EQ(splitExact("download"), std::nullopt);
}

}  // namespace
}  // namespace brontavel
