// The status page's computed figures, step by step in single precision with
// the device's 32-bit cuts, so that every host computes what the device does.
#pragma once

#include <cstdint>

// Float to 32-bit integer, truncating toward zero; a value that is not a
// finite number or lies outside the signed 32-bit range gives 2147483647
// (C++ leaves that conversion undefined, and x86 and MIPS differ).
int32_t truncate_to_int32(float value);

// IEEE 754 division, also by zero: +-inf, or nan for 0/0 and nan operands.
float divide_float(float dividend, float divisor);

// Uploaded over downloaded, each first divided by 1000 and cut to int32.
float share_ratio(uint64_t uploaded, uint64_t downloaded);

// Seconds until done: remaining kibibytes over the download rate (KiB/s).
int32_t remaining_seconds(uint64_t total_size, float progress, float rate_download);
