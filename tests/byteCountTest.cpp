/*
 * Checks which texts parseByteCount takes as a byte count: each case pairs a text with the value
 * it must give, and one parameterized test compares the two.
 */
#include <gtest/gtest.h>

#include <optional>

#include "endpoints/downloadHandler.hpp"

namespace brontavel {
namespace {

struct CountCase {
  char const* text;
  // Empty where the text must be refused.
  std::optional<std::int64_t> count;
};

class ByteCountTest : public ::testing::TestWithParam<CountCase> {};

TEST_P(ByteCountTest, AcceptsOnlyPositiveDecimalSigned64) {
  EXPECT_EQ(parseByteCount(GetParam().text), GetParam().count) << "text: " << GetParam().text;
}

// The upper limit is tried from both sides: 9223372036854775807 passes, one more is refused
// instead of wrapping. A plus sign and leading zeros are allowed, so "+0010" is 10, while zero is
// refused under either sign.
INSTANTIATE_TEST_SUITE_P(
    Rules, ByteCountTest,
    ::testing::Values(CountCase{"1", 1}, CountCase{"+0010", 10}, CountCase{"0000065536", 65536},
                      CountCase{"9223372036854775807", INT64_MAX}, CountCase{"9223372036854775808", std::nullopt},
                      CountCase{"99999999999999999999", std::nullopt}, CountCase{"0", std::nullopt},
                      CountCase{"+0", std::nullopt}, CountCase{"-0", std::nullopt}, CountCase{"-5", std::nullopt},
                      CountCase{"-9223372036854775808", std::nullopt}, CountCase{"abc", std::nullopt},
                      CountCase{"1e6", std::nullopt}, CountCase{"1_000", std::nullopt},
                      CountCase{"0x10", std::nullopt}, CountCase{"1.0", std::nullopt},
                      CountCase{"10 ", std::nullopt}, CountCase{" 10", std::nullopt}, CountCase{"+", std::nullopt},
                      CountCase{"", std::nullopt}, CountCase{"++1", std::nullopt}, CountCase{"+-1", std::nullopt}));

}  // namespace
}  // namespace brontavel
