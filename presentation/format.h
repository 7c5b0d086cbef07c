// Short texts for byte counts, durations and two-decimal numbers. Each writes
// into the caller's buffer and answers it: format_bytes and format_time need
// 32 bytes, format_two_decimals up to 400 (a double near its maximum has 309
// digits before the point).
#pragma once

#include <cstdint>

char *format_bytes(char *buf, uint64_t bytes);
char *format_time(char *buf, uint64_t s);

// What printf's "%.2f" writes, except that an exact half is rounded away
// from zero (1.125 gives "1.13") and infinity and not-a-number are written
// "inf" and "nan" without a sign. Exact for every double.
char *format_two_decimals(char *buf, double value);

// Decimal digits of an integer; answer the end of the text written (NUL
// written there too). Cheaper than printf on the status page's hot path.
char *write_unsigned(char *out, uint64_t value);
char *write_signed(char *out, int64_t value);
