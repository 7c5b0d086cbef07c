/*
 * Derives share ratio and remaining time in float; both divide through divide_float, and
 * remaining_seconds then truncates, so a zero rate ends as 2147483647 whether the quotient is
 * infinite or nan.
 */
#include "figures.h"

#include <cmath>

int32_t truncate_to_int32(float value) {
  // -2^31 is representable in float and in range; 2^31 is the first value above.
  if (!std::isfinite(value) || value >= 2147483648.0f || value < -2147483648.0f) return 2147483647;
  return static_cast<int32_t>(value);
}

float divide_float(float dividend, float divisor) {
  if (divisor == 0.0f) {
    if (std::isnan(dividend) || dividend == 0.0f) return std::nanf("");
    // signbit tells -0.0 from 0.0, so 1 / -0.0 gives -INFINITY.
    bool negative = std::signbit(dividend) != std::signbit(divisor);
    return negative ? -INFINITY : INFINITY;
  }
  return dividend / divisor;
}

float share_ratio(uint64_t uploaded, uint64_t downloaded) {
  auto thousands = [](uint64_t bytes) {
    // Only the low 32 bits survive: 2^31 thousands become -2^31.
    return static_cast<float>(static_cast<int32_t>(static_cast<uint32_t>(bytes / 1000)));
  };
  return divide_float(thousands(uploaded), thousands(downloaded));
}

int32_t remaining_seconds(uint64_t total_size, float progress, float rate_download) {
  float total_kib = static_cast<float>(static_cast<int32_t>(static_cast<uint32_t>(total_size >> 10)));
  // 1000 KiB at progress 0.25 leaves 750; at 100 KiB/s that is 7.5, cut to 7.
  float left_kib = static_cast<float>(truncate_to_int32(total_kib * (1.0f - progress)));
  return truncate_to_int32(divide_float(left_kib, rate_download));
}
