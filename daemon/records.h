// The device image of a torrent entry and the helpers that fill its fields.
// Every number is written little-endian byte by byte at its device offset,
// so the stream is the same whatever machine the daemon runs on.
#pragma once

#include "fenlow.h"

#include <cstddef>
#include <cstdint>

void encode_stat(const fl_stat_t *stat, unsigned char bytes[FL_STAT_SIZE]);
void encode_info(const fl_info_t *info, unsigned char bytes[FL_INFO_SIZE]);
// Both records of one entry, back to back as the status stream carries them.
void encode_entry(const fl_stat_t *stat, const fl_info_t *info, unsigned char bytes[FL_ENTRY_SIZE]);

// How many of the `length` bytes of `text` fit into `room` bytes without
// cutting a UTF-8 character in two. Bytes that are not UTF-8 are taken as
// single characters, so a damaged text is still cut at most 3 bytes early.
size_t utf8_fitting_length(const char *text, size_t length, size_t room);

// Copies `text` into a char[size] field: cut where utf8_fitting_length says so
// that its zero byte fits, the rest of the field zero. A zero byte inside the
// text ends it.
void copy_text_field(char *field, size_t size, const char *text, size_t length);
void copy_text_field(char *field, size_t size, const char *text);  // a zero-ended text

template <size_t N>
void set_text(char (&field)[N], const char *text) {
  copy_text_field(field, N, text);
}
template <size_t N>
void set_text(char (&field)[N], const char *text, size_t length) {
  copy_text_field(field, N, text, length);
}

// The 40 lower-case hexadecimal digits of a 20-byte hash and a zero byte.
void hash_hex(const uint8_t hash[20], char text[41]);

// A torrent's identifier: the first four bytes of its hash, little-endian.
uint32_t hash_id(const uint8_t hash[20]);
