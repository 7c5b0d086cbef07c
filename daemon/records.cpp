/*
 * Turns stat and info structs into fixed-size byte records and prepares texts and hashes for
 * fixed-size fields. encode_entry runs encode_stat and encode_info over adjoining parts of one
 * buffer; each clears its part, then writes field by field at the struct's offsets.
 * copy_text_field fills text fields and lets utf8_fitting_length choose the cut. Nothing is kept
 * between calls.
 */
#include "records.h"

#include <cstring>

namespace {

void put32(unsigned char *p, uint32_t value) {
  // Shifts work on the value, not on its memory, so 0x01020304 becomes 04 03 02 01 on any host.
  for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(value >> (8 * i));
}

void put_int(unsigned char *p, int32_t value) { put32(p, static_cast<uint32_t>(value)); }

void put64(unsigned char *p, uint64_t value) {
  put32(p, static_cast<uint32_t>(value));
  put32(p + 4, static_cast<uint32_t>(value >> 32));
}

void put_float(unsigned char *p, float value) {
  uint32_t bits;
  // Copies the bits, since reading a float through a uint32_t pointer is undefined behaviour.
  memcpy(&bits, &value, sizeof bits);
  put32(p, bits);
}

// A text field is copied up to its first zero byte and the rest left zero, so
// nothing the daemon's memory held after a text reaches the client.
template <size_t N>
void put_text(unsigned char *p, const char (&field)[N]) {
  size_t length = 0;
  while (length < N && field[length]) ++length;
  if (length == N) length = N - 1;  // a field without its zero byte still gets one
  // No zero byte is written here: the text's end relies on the memset each encoder starts with.
  memcpy(p, field, length);
}

bool continuation_byte(unsigned char c) { return (c & 0xC0) == 0x80; }

}  // namespace

// The offset is that of the struct as compiled here, so reordering or resizing a field moves it in
// the stream.
#define AT(type, field) (bytes + offsetof(type, field))

void encode_stat(const fl_stat_t *s, unsigned char bytes[FL_STAT_SIZE]) {
  // Must come before the writes: it also zeroes any padding between fields, which no put function
  // touches.
  memset(bytes, 0, FL_STAT_SIZE);
  put_int(AT(fl_stat_t, status), s->status);
  put_int(AT(fl_stat_t, error), s->error);
  put_text(AT(fl_stat_t, errorString), s->errorString);
  put_int(AT(fl_stat_t, cannotConnect), s->cannotConnect);
  put32(AT(fl_stat_t, tracker), s->tracker);
  put_float(AT(fl_stat_t, progress), s->progress);
  put_float(AT(fl_stat_t, rateDownload), s->rateDownload);
  put_float(AT(fl_stat_t, rateUpload), s->rateUpload);
  put_int(AT(fl_stat_t, eta), s->eta);
  put_int(AT(fl_stat_t, peersTotal), s->peersTotal);
  for (int i = 0; i < 4; ++i) put_int(AT(fl_stat_t, peersFrom) + 4 * i, s->peersFrom[i]);
  put_int(AT(fl_stat_t, peersUploading), s->peersUploading);
  put_int(AT(fl_stat_t, peersDownloading), s->peersDownloading);
  put_int(AT(fl_stat_t, seeders), s->seeders);
  put_int(AT(fl_stat_t, leechers), s->leechers);
  put_int(AT(fl_stat_t, completedFromTracker), s->completedFromTracker);
  put64(AT(fl_stat_t, left), s->left);
  put64(AT(fl_stat_t, downloaded), s->downloaded);
  put64(AT(fl_stat_t, uploaded), s->uploaded);
  put_float(AT(fl_stat_t, swarmspeed), s->swarmspeed);
  put_float(AT(fl_stat_t, ratio), s->ratio);
  put64(AT(fl_stat_t, startDate), s->startDate);
  put64(AT(fl_stat_t, activityDate), s->activityDate);
}

void encode_info(const fl_info_t *f, unsigned char bytes[FL_INFO_SIZE]) {
  memset(bytes, 0, FL_INFO_SIZE);
  put_text(AT(fl_info_t, torrent), f->torrent);
  // Raw bytes, with no byte order to convert and zero bytes copied like others.
  memcpy(AT(fl_info_t, hash), f->hash, sizeof f->hash);
  put_text(AT(fl_info_t, hashString), f->hashString);
  put_text(AT(fl_info_t, name), f->name);
  put_int(AT(fl_info_t, flags), f->flags);
  put32(AT(fl_info_t, trackerList), f->trackerList);
  put_int(AT(fl_info_t, trackerTiers), f->trackerTiers);
  put_text(AT(fl_info_t, comment), f->comment);
  put_text(AT(fl_info_t, creator), f->creator);
  put_int(AT(fl_info_t, dateCreated), f->dateCreated);
  put_int(AT(fl_info_t, pieceSize), f->pieceSize);
  put_int(AT(fl_info_t, pieceCount), f->pieceCount);
  put64(AT(fl_info_t, totalSize), f->totalSize);
  put32(AT(fl_info_t, pieces), f->pieces);
  put_int(AT(fl_info_t, multifile), f->multifile);
  put_int(AT(fl_info_t, fileCount), f->fileCount);
  put32(AT(fl_info_t, files), f->files);
}

#undef AT

void encode_entry(const fl_stat_t *stat, const fl_info_t *info, unsigned char bytes[FL_ENTRY_SIZE]) {
  encode_stat(stat, bytes);
  encode_info(info, bytes + FL_STAT_SIZE);
}

// Reading bytes[room] below is in bounds because the early return leaves only length > room.
size_t utf8_fitting_length(const char *text, size_t length, size_t room) {
  if (length <= room) return length;
  const unsigned char *bytes = reinterpret_cast<const unsigned char *>(text);
  // The byte at `room` is the first one left out: when it continues a
  // character, that character starts before the cut and goes too.
  size_t cut = room;
  // Steps back to the character's lead byte, at most three since UTF-8 characters have up to four
  // bytes. With "abc", C3, A9 and room 4, byte 4 is A9, so the cut moves to 3 and C3 is dropped
  // too.
  for (int back = 0; back < 3 && cut > 0 && continuation_byte(bytes[cut]); ++back) --cut;
  if (continuation_byte(bytes[cut]) || (cut < room && bytes[cut] < 0xC0)) return room;  // not UTF-8 here
  return cut;
}

void copy_text_field(char *field, size_t size, const char *text, size_t length) {
  if (size == 0) return;
  const void *zero = memchr(text, '\0', length);
  if (zero) length = static_cast<size_t>(static_cast<const char *>(zero) - text);
  // One byte is held back for the terminator, so the memset below always has at least one byte to
  // clear. A size of 0 has already returned, or size - 1 would wrap.
  size_t kept = utf8_fitting_length(text, length, size - 1);
  memcpy(field, text, kept);
  memset(field + kept, 0, size - kept);
}

void copy_text_field(char *field, size_t size, const char *text) { copy_text_field(field, size, text, strlen(text)); }

void hash_hex(const uint8_t hash[20], char text[41]) {
  static const char digits[] = "0123456789abcdef";
  for (int i = 0; i < 20; ++i) {
    // High half first: 0xAF gives "af".
    text[2 * i] = digits[hash[i] >> 4];
    text[2 * i + 1] = digits[hash[i] & 15];
  }
  text[40] = '\0';
}

uint32_t hash_id(const uint8_t hash[20]) {
  // Bytes 01 02 03 04 give 0x04030201. The casts come before the shifts because a byte promotes to
  // signed int, where << 24 could reach the sign bit.
  return static_cast<uint32_t>(hash[0]) | static_cast<uint32_t>(hash[1]) << 8 | static_cast<uint32_t>(hash[2]) << 16 |
         static_cast<uint32_t>(hash[3]) << 24;
}
