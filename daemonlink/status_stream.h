// Reading torrent entries from the daemon's answer to "status".
#pragma once

#include "fenlow.h"

#include <cstdio>
#include <cstring>

// Reads the next entry: exactly FL_STAT_SIZE then FL_INFO_SIZE bytes.
// Answers false when the stream ends (or fails) before a whole status record;
// an info record cut short is still answered, its missing bytes read as zero.
// Fields are decoded from their little-endian device encoding; text fields
// are copied as they came and may lack their zero byte (see text_length).
bool read_status_entry(FILE *stream, fl_stat_t *stat, fl_info_t *info);
// The same, read straight from the connection `fd`: a read that fails (the
// daemon silent past the time limit) ends the stream with its errno in
// `*error`, which is left alone otherwise.
bool read_status_entry_fd(int fd, fl_stat_t *stat, fl_info_t *info, int *error);

// Decoding of the two device records from their bytes.
void decode_stat(const unsigned char *bytes, fl_stat_t *stat);
void decode_info(const unsigned char *bytes, fl_info_t *info);

// The torrent identifier: the first four bytes of hash, little-endian.
uint32_t torrent_id(const fl_info_t *info);

// Length of a char[N] field, never looking past its N bytes.
template <size_t N>
size_t text_length(const char (&field)[N]) {
  const void *nul = memchr(field, '\0', N);
  return nul ? static_cast<size_t>(static_cast<const char *>(nul) - field) : N;
}
