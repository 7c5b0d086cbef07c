// The status page's computed figures: share ratio and remaining time.
#include "figures.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

constexpr float inf = std::numeric_limits<float>::infinity();
constexpr float nan = std::numeric_limits<float>::quiet_NaN();

TEST(Figures, TruncateToInt32) {
  // Whatever does not fit gives 2147483647, NaN and both infinities included; the rest is cut
  // toward zero. The large rows sit at the edges of float precision: 2147483520 is the last float
  // below 2^31, and -2147483904 the first below -2^31, which itself still fits.
  const struct {
    float value;
    int32_t expected;
  } cases[] = {
      {nan, 2147483647},          {inf, 2147483647},           {-inf, 2147483647},
      {2147483648.0f, 2147483647}, {2147483520.0f, 2147483520}, {-2147483648.0f, -2147483647 - 1},
      {-2147483904.0f, 2147483647}, {1e10f, 2147483647},        {-1e10f, 2147483647},
      {-0.9f, 0},                  {2.9f, 2},                   {-2.9f, -2},
      {0.0f, 0},
  };
  for (const auto &c : cases) EXPECT_EQ(truncate_to_int32(c.value), c.expected) << c.value;
}

TEST(Figures, ShareRatio) {
  // 1999 / 1000 gives 1 and 2000 / 1000 gives 2, hence 0.5. 999 gives 0, hence infinity for 5 / 0
  // and NaN for 0 / 0. In the last row the thousands are 2^32 + 2, which leaves 2.
  const struct {
    uint64_t uploaded, downloaded;
    float expected;  // nan: not a number
  } cases[] = {
      {1500000, 3000000, 0.5f},
      {1999, 2000, 0.5f},  // each count divided by 1000 first
      {5000, 999, inf},
      {999, 999, nan},
      {0, 0, nan},
      {3000, 1000, 3.0f},
      {2147483648000ull, 1000, -2147483648.0f},  // 2^31 thousands cut to a negative int32
      {1000, 2147483648000ull, -1.0f / 2147483648.0f},
      {4294967296000ull + 2000, 1000, 2.0f},  // only the low 32 bits of the thousands count
  };
  for (const auto &c : cases) {
    float ratio = share_ratio(c.uploaded, c.downloaded);
    // NaN compares unequal even to itself, so EXPECT_EQ could not pass.
    if (std::isnan(c.expected))
      EXPECT_TRUE(std::isnan(ratio)) << c.uploaded << "/" << c.downloaded << " gave " << ratio;
    else
      EXPECT_EQ(ratio, c.expected) << c.uploaded << "/" << c.downloaded;
  }
}

TEST(Figures, RemainingSeconds) {
  // First row: 734003200 / 1024 is 716800 KiB, a quarter done leaves 537600, and at 100 a second
  // that takes 5376. A rate of 0.0001 would need about 7.2e9 seconds, so the result is the int32
  // maximum.
  const struct {
    uint64_t total_size;
    float progress, rate;
    int32_t expected;
  } cases[] = {
      {734003200, 0.25f, 100.0f, 5376},
      {734003200, 0.25f, 0.0f, 2147483647},
      {734003200, 1.0f, 100.0f, 0},
      {734003200, 1.0f, 0.0f, 2147483647},  // 0 / 0
      {734003200, 0.25f, -100.0f, -5376},
      {734003200, 0.0f, 0.0001f, 2147483647},  // beyond the int32 range
      {0, 0.0f, 50.0f, 0},
      {2047, 0.0f, 1.0f, 1},  // whole kibibytes only
  };
  for (const auto &c : cases)
    EXPECT_EQ(remaining_seconds(c.total_size, c.progress, c.rate), c.expected)
        << c.total_size << " " << c.progress << " " << c.rate;
}

}  // namespace
