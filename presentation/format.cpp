#include "format.h"

#include <bit>
#include <cstdio>
#include <cstring>

namespace {

// "00" to "99": two digits per division.
constexpr char digit_pairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

}  // namespace

char *write_unsigned(char *out, uint64_t value) {
  // The digits are written from the last one back, straight into place.
  static constexpr uint64_t powers_of_ten[] = {
      1u,          10u,          100u,          1000u,          10000u,          100000u,          1000000u,
      10000000u,   100000000u,   1000000000u,   10000000000u,   100000000000u,   1000000000000u,
      10000000000000u, 100000000000000u, 1000000000000000u, 10000000000000000u, 100000000000000000u,
      1000000000000000000u, 10000000000000000000u};
  // The count of digits from the count of bits: 1233 / 4096 is just above
  // log10(2), so `guess` is the count or one less.
  unsigned bits = static_cast<unsigned>(std::bit_width(value | 1));
  unsigned guess = (bits * 1233) >> 12;
  size_t count = guess + (value >= powers_of_ten[guess] ? 1 : 0);
  if (count == 0) count = 1;
  char *end = out + count;
  *end = '\0';
  char *p = end;
  // 64-bit division is a library call on the device: only for the top digits.
  while (value > UINT32_MAX) {
    *--p = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  uint32_t rest = static_cast<uint32_t>(value);
  while (rest >= 100) {
    p -= 2;
    memcpy(p, digit_pairs + 2 * (rest % 100), 2);
    rest /= 100;
  }
  if (rest >= 10)
    memcpy(p - 2, digit_pairs + 2 * rest, 2);
  else
    p[-1] = static_cast<char>('0' + rest);
  return end;
}

char *write_signed(char *out, int64_t value) {
  if (value < 0) {
    *out++ = '-';
    return write_unsigned(out, 0 - static_cast<uint64_t>(value));
  }
  return write_unsigned(out, static_cast<uint64_t>(value));
}

namespace {

char *append(char *out, const char *text) {
  size_t length = strlen(text);
  memcpy(out, text, length + 1);
  return out + length;
}

}  // namespace

char *format_two_decimals(char *buf, double value) {
  uint64_t bits;
  memcpy(&bits, &value, sizeof bits);
  if (bits == 0) {  // +0.0: idle rates, most of a list
    memcpy(buf, "0.00", 5);
    return buf;
  }
  bool negative = bits >> 63;
  uint32_t exponent = static_cast<uint32_t>(bits >> 52) & 0x7ff;
  uint64_t fraction = bits & ((uint64_t{1} << 52) - 1);
  if (exponent == 0x7ff) {
    strcpy(buf, fraction ? "nan" : "inf");
    return buf;
  }
  // value = mantissa * 2^power exactly.
  uint64_t mantissa = exponent ? fraction | uint64_t{1} << 52 : fraction;
  int power = exponent ? static_cast<int>(exponent) - 1075 : -1074;

  char *out = buf;
  if (negative) *out++ = '-';
  if (power >= 0) {
    if (power <= 10) {  // below 2^63: an integer the digit writer can take
      out = write_unsigned(out, mantissa << power);
      append(out, ".00");
    } else {
      // printf writes whole numbers exactly, and there is nothing to round.
      snprintf(out, 400, "%.2f", negative ? -value : value);
    }
    return buf;
  }
  // Hundredths = mantissa * 100 / 2^shift, rounded half away from zero on
  // the magnitude. mantissa * 100 < 2^60 fits in 64 bits.
  unsigned shift = static_cast<unsigned>(-power);
  uint64_t scaled = mantissa * 100;
  uint64_t hundredths = 0;
  if (shift < 61) {
    hundredths = scaled >> shift;
    uint64_t remainder = scaled & ((uint64_t{1} << shift) - 1);
    if (remainder >= uint64_t{1} << (shift - 1)) ++hundredths;
  }  // else the magnitude is below 2^-61 * 2^60 hundredths: rounds to 0
  out = write_unsigned(out, hundredths / 100);
  *out++ = '.';
  *out++ = static_cast<char>('0' + hundredths % 100 / 10);
  *out++ = static_cast<char>('0' + hundredths % 10);
  *out = '\0';
  return buf;
}

char *format_bytes(char *buf, uint64_t bytes) {
  uint32_t kib = static_cast<uint32_t>(bytes >> 10);
  if (kib > 1048576) {
    format_two_decimals(buf, static_cast<double>(kib) * 9.5367431640625e-07);
    append(buf + strlen(buf), " GB");
  } else if (kib > 1024) {
    format_two_decimals(buf, static_cast<double>(kib) * 0.0009765625);
    append(buf + strlen(buf), " MB");
  } else if (kib >= 2) {
    append(write_unsigned(buf, kib), ".00 kB");
  } else {
    append(write_signed(buf, static_cast<int64_t>(bytes)), " Byte");
  }
  return buf;
}

char *format_time(char *buf, uint64_t s) {
  uint32_t sec = static_cast<uint32_t>(s);
  char *out = buf;
  if (sec > 2000000) {
    strcpy(buf, "n/a");
  } else if (sec > 86400) {
    out = write_unsigned(out, sec / 86400);
    out = append(out, " d ");
    out = write_unsigned(out, sec / 3600 % 24);
    append(out, " h");
  } else if (sec > 3600) {
    out = write_unsigned(out, sec / 3600);
    out = append(out, " h ");
    out = write_unsigned(out, sec / 60 % 60);
    append(out, " m");
  } else if (sec > 60) {
    out = write_unsigned(out, sec / 60);
    out = append(out, " m ");
    out = write_unsigned(out, sec % 60);
    append(out, " s");
  } else {
    out = write_unsigned(out, sec);
    append(out, " s");
  }
  return buf;
}
