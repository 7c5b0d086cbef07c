// Texts for byte counts, durations and two-decimal numbers.
#include "format.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <string>

namespace {

TEST(Format, Bytes) {
  const struct {
    uint64_t bytes;
    const char *text;
  } cases[] = {
      {0, "0 Byte"},
      {2047, "2047 Byte"},
      {2048, "2.00 kB"},
      {3071, "2.00 kB"},
      {1048576, "1024.00 kB"},
      {1049599, "1024.00 kB"},
      {1049600, "1.00 MB"},
      {1179648, "1.13 MB"},  // 1152 KiB = 1.125 MiB, an exact half
      {734003200, "700.00 MB"},
      {1073742847, "1024.00 MB"},
      {1073742848, "1.00 GB"},
      {4700000000, "4.38 GB"},
      {1099511627776, "1024.00 GB"},
      {4398046511104, "4398046511104 Byte"},      // 2^42: the kibibyte count is cut to 0
      {4398046511104 + 5 * 1073741824ull, "5.00 GB"},  // 2^42 + 5 * 2^30
      {UINT64_MAX, "4096.00 GB"},                 // kibibytes cut to 2^32 - 1, still unsigned
      {9223372036854775808ull, "-9223372036854775808 Byte"},  // 2^63, written as a signed number
  };
  for (const auto &c : cases) {
    char buf[64];
    EXPECT_STREQ(format_bytes(buf, c.bytes), c.text) << c.bytes;
  }
}

TEST(Format, Time) {
  const struct {
    uint64_t s;
    const char *text;
  } cases[] = {
      {0, "0 s"},
      {60, "60 s"},
      {61, "1 m 1 s"},
      {3599, "59 m 59 s"},
      {3600, "60 m 0 s"},
      {3601, "1 h 0 m"},
      {86400, "24 h 0 m"},
      {86401, "1 d 0 h"},
      {90061, "1 d 1 h"},
      {2000000, "23 d 3 h"},
      {2000001, "n/a"},
      {2147483647, "n/a"},
      {4294967326, "30 s"},  // 2^32 + 30: only the low 32 bits count
      {UINT64_MAX, "n/a"},
      {static_cast<uint64_t>(int64_t{-5376}), "n/a"},  // a negative figure, sign-extended
  };
  for (const auto &c : cases) {
    char buf[64];
    EXPECT_STREQ(format_time(buf, c.s), c.text) << c.s;
  }
}

std::string two_decimals(double value) {
  char buf[512];
  return format_two_decimals(buf, value);
}

std::string printf_two_decimals(double value) {
  char buf[512];
  snprintf(buf, sizeof buf, "%.2f", value);
  return buf;
}

// Whether `value` lies exactly halfway between two hundredths: only odd
// multiples of 1/8 do, as 1/200 is a binary fraction only when multiplied by 25.
bool exact_half(double value) {
  double eighths = value * 8;
  return std::isfinite(value) && eighths == std::floor(eighths) && std::fmod(eighths, 2.0) != 0;
}

TEST(Format, TwoDecimals) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double denorm_min = std::numeric_limits<double>::denorm_min();
  const struct {
    double value;
    std::string text;
  } cases[] = {
      // exact halves, away from zero
      {0.125, "0.13"},
      {0.375, "0.38"},
      {0.625, "0.63"},
      {0.875, "0.88"},
      {1.125, "1.13"},
      {2.625, "2.63"},
      {99.875, "99.88"},
      {123456789.125, "123456789.13"},
      {-1.125, "-1.13"},
      {-0.375, "-0.38"},
      {-2.625, "-2.63"},
      // just below and above a half
      {std::nextafter(1.125, 0.0), "1.12"},
      {std::nextafter(1.125, 2.0), "1.13"},
      {std::nextafter(0.875, 0.0), "0.87"},
      {std::nextafter(-1.125, 0.0), "-1.12"},
      {std::nextafter(-1.125, -2.0), "-1.13"},
      // decimal halves that are not binary halves
      {1.005, "1.00"},
      {0.995, "0.99"},
      {0.005, "0.01"},
      // carries and plain values
      {9.999, "10.00"},
      {99.996, "100.00"},
      {0.0, "0.00"},
      {0.5, "0.50"},
      {50.0, "50.00"},
      {100.0, "100.00"},
      {-3.14159, "-3.14"},
      // zero and tiny negatives keep their sign, as printf writes them
      {-0.0, "-0.00"},
      {-0.004, "-0.00"},
      {-1e-300, "-0.00"},
      {-0.005, "-0.01"},
      // subnormals
      {denorm_min, "0.00"},
      {-denorm_min, "-0.00"},
      {DBL_MIN, "0.00"},
      // large numbers
      {9007199254740992.0, "9007199254740992.00"},
      {1e20, "100000000000000000000.00"},
      {static_cast<double>(FLT_MAX) * 100.0, printf_two_decimals(static_cast<double>(FLT_MAX) * 100.0)},
      {1e300, printf_two_decimals(1e300)},
      {-DBL_MAX, printf_two_decimals(-DBL_MAX)},
      // no sign on infinity and not-a-number
      {inf, "inf"},
      {-inf, "inf"},
      {nan, "nan"},
      {-nan, "nan"},
  };
  for (const auto &c : cases) EXPECT_EQ(two_decimals(c.value), c.text) << std::hexfloat << c.value;
}

// Away from exact halves the text is what printf writes.
TEST(Format, TwoDecimalsAgreeWithPrintfOffHalves) {
  std::mt19937_64 random(20240601);
  std::uniform_real_distribution<double> everyday(-1e6, 1e6);
  std::uniform_int_distribution<int64_t> hundredths(-10000000, 10000000);
  int compared = 0;
  for (int i = 0; i < 300000; ++i) {
    double value;
    switch (i % 4) {
      case 0: {  // any bit pattern: every exponent, subnormals included
        uint64_t bits = random();
        memcpy(&value, &bits, sizeof value);
        break;
      }
      case 1:  // the sizes the panel shows
        value = everyday(random);
        break;
      case 2:  // next to a half of a hundredth
        value = std::nextafter((static_cast<double>(hundredths(random)) + 0.5) / 100.0,
                               random() & 1 ? 1e9 : -1e9);
        break;
      default:  // float values widened, as the status page hands them over
        value = static_cast<double>(static_cast<float>(everyday(random)) / 1024.0f);
        break;
    }
    if (!std::isfinite(value) || exact_half(value)) continue;
    ++compared;
    ASSERT_EQ(two_decimals(value), printf_two_decimals(value)) << std::hexfloat << value;
  }
  EXPECT_GT(compared, 250000);
}

TEST(Format, Integers) {
  const struct {
    int64_t value;
    const char *text;
  } cases[] = {{0, "0"}, {7, "7"}, {-7, "-7"}, {INT64_MAX, "9223372036854775807"}, {INT64_MIN, "-9223372036854775808"}};
  for (const auto &c : cases) {
    char buf[32];
    char *end = write_signed(buf, c.value);
    EXPECT_STREQ(buf, c.text);
    EXPECT_EQ(end, buf + strlen(c.text));
  }
  char buf[32];
  write_unsigned(buf, UINT64_MAX);
  EXPECT_STREQ(buf, "18446744073709551615");
}

}  // namespace
