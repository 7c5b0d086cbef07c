// The device image of the two records: every field at its offset in the
// header's structures, numbers written little-endian byte by byte, so the
// stream is the same whatever machine the simulation runs on.
#pragma once

#include "fenlow.h"

void encode_stat(const fl_stat_t *stat, unsigned char bytes[FL_STAT_SIZE]);
void encode_info(const fl_info_t *info, unsigned char bytes[FL_INFO_SIZE]);
