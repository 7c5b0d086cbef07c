#include "status_stream.h"

#include <bit>
#include <cerrno>
#include <cstring>
#include <unistd.h>

namespace {

uint32_t le32(const unsigned char *p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

int32_t le_int(const unsigned char *p) { return static_cast<int32_t>(le32(p)); }

uint64_t le64(const unsigned char *p) { return static_cast<uint64_t>(le32(p)) | static_cast<uint64_t>(le32(p + 4)) << 32; }

float le_float(const unsigned char *p) {
  uint32_t bits = le32(p);
  float value;
  memcpy(&value, &bits, sizeof value);
  return value;
}

}  // namespace

void decode_stat(const unsigned char *b, fl_stat_t *s) {
  s->status = le_int(b + 0);
  s->error = le_int(b + 4);
  memcpy(s->errorString, b + 8, sizeof s->errorString);
  s->cannotConnect = le_int(b + 136);
  s->tracker = le32(b + 140);
  s->progress = le_float(b + 144);
  s->rateDownload = le_float(b + 148);
  s->rateUpload = le_float(b + 152);
  s->eta = le_int(b + 156);
  s->peersTotal = le_int(b + 160);
  for (int i = 0; i < 4; ++i) s->peersFrom[i] = le_int(b + 164 + 4 * i);
  s->peersUploading = le_int(b + 180);
  s->peersDownloading = le_int(b + 184);
  s->seeders = le_int(b + 188);
  s->leechers = le_int(b + 192);
  s->completedFromTracker = le_int(b + 196);
  s->left = le64(b + 200);
  s->downloaded = le64(b + 208);
  s->uploaded = le64(b + 216);
  s->swarmspeed = le_float(b + 224);
  s->ratio = le_float(b + 228);
  s->startDate = le64(b + 232);
  s->activityDate = le64(b + 240);
}

void decode_info(const unsigned char *b, fl_info_t *f) {
  memcpy(f->torrent, b + 0, sizeof f->torrent);
  memcpy(f->hash, b + 1024, sizeof f->hash);
  memcpy(f->hashString, b + 1044, sizeof f->hashString);
  memcpy(f->name, b + 1085, sizeof f->name);
  f->flags = le_int(b + 2112);
  f->trackerList = le32(b + 2116);
  f->trackerTiers = le_int(b + 2120);
  memcpy(f->comment, b + 2124, sizeof f->comment);
  memcpy(f->creator, b + 3148, sizeof f->creator);
  f->dateCreated = le_int(b + 4172);
  f->pieceSize = le_int(b + 4176);
  f->pieceCount = le_int(b + 4180);
  f->totalSize = le64(b + 4184);
  f->pieces = le32(b + 4192);
  f->multifile = le_int(b + 4196);
  f->fileCount = le_int(b + 4200);
  f->files = le32(b + 4204);
}

uint32_t torrent_id(const fl_info_t *info) { return le32(info->hash); }

bool read_status_entry(FILE *stream, fl_stat_t *stat, fl_info_t *info) {
  // One entry's bytes; fread keeps reading until the count is complete or
  // the stream ends, whatever sizes the pieces arrive in.
  if constexpr (std::endian::native == std::endian::little) {
    // The records' layout here is the device's (fenlow.h asserts every
    // offset and size), so on a little-endian host decoding copies the bytes
    // unchanged: read them in place.
    if (fread(stat, 1, FL_STAT_SIZE, stream) != FL_STAT_SIZE) return false;
    unsigned char *info_bytes = reinterpret_cast<unsigned char *>(info);
    size_t got = fread(info_bytes, 1, FL_INFO_SIZE, stream);
    memset(info_bytes + got, 0, FL_INFO_SIZE - got);
    return true;
  }
  static unsigned char bytes[FL_INFO_SIZE];
  if (fread(bytes, 1, FL_STAT_SIZE, stream) != FL_STAT_SIZE) return false;
  decode_stat(bytes, stat);
  size_t got = fread(bytes, 1, FL_INFO_SIZE, stream);
  memset(bytes + got, 0, FL_INFO_SIZE - got);
  decode_info(bytes, info);
  return true;
}

void status_reader_open(StatusReader *reader, int fd) {
  reader->fd = fd;
  reader->start = reader->end = 0;
  reader->ended = false;
}

bool read_status_entry_fd(StatusReader *reader, const fl_stat_t **stat, const fl_info_t **info, int *error) {
  unsigned char *bytes = reinterpret_cast<unsigned char *>(reader->entries);
  constexpr size_t room = sizeof reader->entries;
  while (reader->end - reader->start < FL_ENTRY_SIZE && !reader->ended) {
    // The room holds whole entries, so once it is read to its end every
    // entry in it has been answered: start again at its beginning.
    if (reader->end == room) reader->start = reader->end = 0;
    ssize_t n = read(reader->fd, bytes + reader->end, room - reader->end);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) *error = errno;
    if (n <= 0) {
      reader->ended = true;
      break;
    }
    reader->end += static_cast<size_t>(n);
  }
  size_t got = reader->end - reader->start;
  if (got < FL_STAT_SIZE) return false;
  StatusReader::Entry *entry = &reader->entries[reader->start / FL_ENTRY_SIZE];
  if (got < FL_ENTRY_SIZE) {  // the last entry, its info record cut short
    memset(bytes + reader->end, 0, FL_ENTRY_SIZE - got);
    reader->end = reader->start + FL_ENTRY_SIZE;
  }
  reader->start += FL_ENTRY_SIZE;
  if constexpr (std::endian::native == std::endian::little) {
    // As read_status_entry: on a little-endian host the bytes are the records.
    *stat = &entry->stat;
    *info = &entry->info;
  } else {
    static fl_stat_t decoded_stat;
    static fl_info_t decoded_info;
    decode_stat(reinterpret_cast<const unsigned char *>(&entry->stat), &decoded_stat);
    decode_info(reinterpret_cast<const unsigned char *>(&entry->info), &decoded_info);
    *stat = &decoded_stat;
    *info = &decoded_info;
  }
  return true;
}
