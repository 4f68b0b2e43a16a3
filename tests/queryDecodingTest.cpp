#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "serving/http/queryDecoding.hpp"

namespace brontavel {
namespace {

struct QueryCase {
  char const* query;
  std::optional<std::string> bytes;
};

class QueryValueTest : public ::testing::TestWithParam<QueryCase> {};

TEST_P(QueryValueTest, FindsTheFirstWellFormedValue) {
  EXPECT_EQ(queryValue(GetParam().query, "bytes"), GetParam().bytes) << "query: " << GetParam().query;
}

INSTANTIATE_TEST_SUITE_P(
    Rules, QueryValueTest,
    ::testing::Values(QueryCase{"bytes=10", "10"}, QueryCase{"", std::nullopt}, QueryCase{"bytes", ""},
                      QueryCase{"bytes=", ""}, QueryCase{"bytes=5&bytes=7", "5"},
                      QueryCase{"&&bytes=3&", "3"},                     // empty pairs skipped
                      QueryCase{"bytes=5;x=1&bytes=6", "6"},            // ";" pair skipped
                      QueryCase{"bytes=%zz&bytes=8", "8"},              // malformed escape skipped
                      QueryCase{"bytes=%4&bytes=9", "9"},               // truncated escape skipped
                      QueryCase{"%zz=1&bytes=2", "2"},                  // malformed name skipped
                      QueryCase{"bytes=1%30", "10"}, QueryCase{"bytes=10%20", "10 "},
                      QueryCase{"bytes=+0010", " 0010"},                // "+" is a blank
                      QueryCase{"bytes=%2B0010", "+0010"}, QueryCase{"%62ytes=4", "4"},
                      QueryCase{"Bytes=4", std::nullopt},               // names are case-sensitive
                      QueryCase{"bytes=a=b", "a=b"},                    // split at the first "="
                      QueryCase{"x=1&y", std::nullopt}));

std::string queryOfPairs(std::size_t pairs) {
  std::string query = "bytes=1";
  for (std::size_t i = 1; i < pairs; ++i) query += "&a=b";
  return query;
}

TEST(QueryValueLimit, AtMostTenThousandPairsAreDecoded) {
  EXPECT_EQ(queryValue(queryOfPairs(maxQueryPairs), "bytes"), "1");
  EXPECT_EQ(queryValue(queryOfPairs(maxQueryPairs + 1), "bytes"), std::nullopt);
  // Empty pairs count too: the limit is on separators, not on what they hold.
  EXPECT_EQ(queryValue("bytes=1" + std::string(maxQueryPairs, '&'), "bytes"), std::nullopt);
}

TEST(PercentDecode, PlusIsABlankOnlyInQueries) {
  EXPECT_EQ(percentDecode("a+b%2F", true), "a b/");
  EXPECT_EQ(percentDecode("a+b%2f", false), "a+b/");
  EXPECT_EQ(percentDecode("%", false), std::nullopt);
  EXPECT_EQ(percentDecode("%g0", false), std::nullopt);
  EXPECT_EQ(percentDecode("%00", false), std::string(1, '\0'));
}

}  // namespace
}  // namespace brontavel
