#include "status_stream.h"

#include <bit>
#include <cerrno>
#include <cstring>
#include <sys/uio.h>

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

namespace {

// Reads into `first` then `second` until both are full or the stream ends;
// answers the bytes read. A failed read leaves its errno in `*error`.
size_t read_two(int fd, void *first, size_t first_size, void *second, size_t second_size, int *error) {
  size_t total = 0, wanted = first_size + second_size;
  while (total < wanted) {
    struct iovec pieces[2];
    int count = 0;
    if (total < first_size) pieces[count++] = {static_cast<char *>(first) + total, first_size - total};
    size_t into_second = total < first_size ? 0 : total - first_size;
    pieces[count++] = {static_cast<char *>(second) + into_second, second_size - into_second};
    ssize_t n = readv(fd, pieces, count);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) *error = errno;
    if (n <= 0) break;
    total += static_cast<size_t>(n);
  }
  return total;
}

}  // namespace

bool read_status_entry_fd(int fd, fl_stat_t *stat, fl_info_t *info, int *error) {
  // Straight from the socket into the records, one call per entry as a rule:
  // no stream buffer to copy through.
  static unsigned char bytes[FL_STAT_SIZE + FL_INFO_SIZE];
  unsigned char *stat_bytes = bytes, *info_bytes = bytes + FL_STAT_SIZE;
  if constexpr (std::endian::native == std::endian::little) {
    // As read_status_entry: on a little-endian host the bytes are the records.
    stat_bytes = reinterpret_cast<unsigned char *>(stat);
    info_bytes = reinterpret_cast<unsigned char *>(info);
  }
  size_t got = read_two(fd, stat_bytes, FL_STAT_SIZE, info_bytes, FL_INFO_SIZE, error);
  if (got < FL_STAT_SIZE) return false;
  got -= FL_STAT_SIZE;
  memset(info_bytes + got, 0, FL_INFO_SIZE - got);
  if constexpr (std::endian::native != std::endian::little) {
    decode_stat(stat_bytes, stat);
    decode_info(info_bytes, info);
  }
  return true;
}
