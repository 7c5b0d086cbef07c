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
// The same, read from the connection `fd` into a few entries' room that
// takes in whatever has arrived with each read call (about one call per
// seven entries instead of one per entry; a call costs far more than the
// entry's handling) and answers the records where they lie, valid until the
// next call. Its size is fixed, whatever the count. A read that fails (the
// daemon silent past the time limit) ends the stream with its errno in
// `*error`, which is left alone otherwise.
struct StatusReader {
  struct Entry {
    fl_stat_t stat;
    fl_info_t info;
  };
  int fd;
  size_t start, end;  // in bytes of `entries`: the next entry, the end of what was read
  bool ended;
  Entry entries[7];   // whole entries only: none straddles the end
};
static_assert(sizeof(StatusReader::Entry) == FL_ENTRY_SIZE, "entries lie back to back as on the wire");
void status_reader_open(StatusReader *reader, int fd);
bool read_status_entry_fd(StatusReader *reader, const fl_stat_t **stat, const fl_info_t **info, int *error);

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
