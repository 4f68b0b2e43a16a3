// What a download may leave unsent: its rate times 5 ms, within the smallest and largest
// limits, as the responsiveness draft's figures give it.
#include <gtest/gtest.h>

#include <chrono>

#include "serving/limits.hpp"
#include "serving/unsentLimit.hpp"

namespace brontavel::serving {
namespace {

using namespace std::chrono_literals;

TEST(UnsentLimit, IsTheRateTimesFiveMillisecondsWithinItsBounds) {
  struct Case {
    char const* name;
    std::uint64_t acked;
    std::chrono::nanoseconds over;
    std::size_t limit;
  };
  Case const cases[] = {
      {"100 Mbit/s", 12'500'000, 1s, 62'500},
      {"1 Gbit/s over 5 ms", 625'000, 5ms, 625'000},
      {"1 Mbit/s: at least the smallest", 125'000, 1s, smallestUnsentLimit},
      {"a reader that read nothing", 0, 20ms, smallestUnsentLimit},
      {"40 Gbit/s: at most the largest", 5'000'000'000, 1s, largestUnsentLimit},
  };
  for (auto const& c : cases) EXPECT_EQ(unsentLimitFor(c.acked, c.over), c.limit) << c.name;
}

}  // namespace
}  // namespace brontavel::serving
