// Path cleaning: the canonical form of a path, and the redirect Location that points at it.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "serving/http/pathCleaning.hpp"

namespace brontavel {
namespace {

struct CleanCase {
  char const* path;
  char const* clean;
};

class CleanPathTest : public ::testing::TestWithParam<CleanCase> {};

TEST_P(CleanPathTest, GivesTheCanonicalForm) {
  std::string const cleaned = cleanPath(GetParam().path);
  EXPECT_EQ(cleaned, GetParam().clean) << "path: " << GetParam().path;
  EXPECT_EQ(cleanPath(cleaned), cleaned) << "not idempotent for " << GetParam().path;
  EXPECT_EQ(isCleanPath(GetParam().path), cleaned == GetParam().path) << "path: " << GetParam().path;
}

INSTANTIATE_TEST_SUITE_P(
    Rules, CleanPathTest,
    ::testing::Values(CleanCase{"/", "/"}, CleanCase{"", "/"}, CleanCase{"/download", "/download"},
                      CleanCase{"//download", "/download"}, CleanCase{"/download/", "/download/"},
                      CleanCase{"/a//b///c", "/a/b/c"}, CleanCase{"/./download", "/download"},
                      CleanCase{"/download/.", "/download"}, CleanCase{"/a/../download", "/download"},
                      CleanCase{"/../../download", "/download"}, CleanCase{"/download/..", "/"},
                      CleanCase{"/a/b/../../", "/"}, CleanCase{"/a/./b/", "/a/b/"}, CleanCase{"//", "/"},
                      CleanCase{"/...", "/..."}, CleanCase{"/a/..b", "/a/..b"}, CleanCase{"download", "/download"},
                      CleanCase{"/\\evil", "/\\evil"}));

TEST(RedirectLocation, KeepsTheQueryAndEscapesWhatAPathMayNotHold) {
  EXPECT_EQ(redirectLocation("/download", "bytes=5"), "/download?bytes=5");
  EXPECT_EQ(redirectLocation("/download", std::nullopt), "/download");
  EXPECT_EQ(redirectLocation("/download", ""), "/download?");
  EXPECT_EQ(redirectLocation("/a b%", "x=%20y"), "/a%20b%25?x=%20y");
}

// A query is kept as sent wherever a URI may carry what it holds; every other byte is escaped.
TEST(RedirectLocation, EscapesEveryQueryByteAUriMayNotCarry) {
  struct Case {
    std::string_view query;
    std::string_view location;
  };
  for (auto const& c : {Case{"a=\xB9", "/x?a=%B9"}, Case{"a=\xC3\xA9&b=1", "/x?a=%C3%A9&b=1"},
                        Case{"q=<\"{|}>^`\\", "/x?q=%3C%22%7B%7C%7D%3E%5E%60%5C"},
                        Case{"f=#frag", "/x?f=%23frag"}, Case{"p=%zz&q=%4", "/x?p=%25zz&q=%254"},
                        Case{"k=%2B1&s=/a?b:c@d!$'()*+,;=~", "/x?k=%2B1&s=/a?b:c@d!$'()*+,;=~"},
                        Case{"c=\x01\x7F x", "/x?c=%01%7F%20x"}}) {
    EXPECT_EQ(redirectLocation("/x", c.query), c.location) << c.query;
  }
}

TEST(RedirectLocation, NeverPointsAtAnotherHostOrBreaksTheHeader) {
  for (std::string const path : {"/\\evil.example", "/\r\nSet-Cookie: x=1", "/\x7f\x01", "/?#"}) {
    std::string const location = redirectLocation(cleanPath(path), "q=\r\n");
    EXPECT_FALSE(location.starts_with("//")) << location;
    EXPECT_FALSE(location.starts_with("/\\")) << location;
    EXPECT_EQ(location.find_first_of("\r\n"), std::string::npos) << location;
  }
  EXPECT_EQ(encodePath("/\\evil"), "/%5Cevil");
}

}  // namespace
}  // namespace brontavel
