/*
 * Serialises a status or info record into a fixed-size byte array that the caller owns. Both
 * encoders work alike: they clear the array, then place each field through `AT`, which finds the
 * destination, and one of the `put` helpers, which settles the byte order. The helpers all end in
 * `put32`, so the byte order is decided in that one place. Nothing is kept between calls.
 */
#include "records.h"

#include <cstddef>
#include <cstring>

namespace {

// Shifting instead of copying memory makes the result independent of the host's byte order:
// 0x12345678 becomes 78 56 34 12.
void put32(unsigned char *p, uint32_t value) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(value >> (8 * i));
}

void put_int(unsigned char *p, int32_t value) { put32(p, static_cast<uint32_t>(value)); }

// The low half goes first, which keeps all eight bytes little-endian: the value 1 gives 01
// followed by seven zero bytes.
void put64(unsigned char *p, uint64_t value) {
  put32(p, static_cast<uint32_t>(value));
  put32(p + 4, static_cast<uint32_t>(value >> 32));
}

// Copies the bit pattern rather than converting the number, so 1.0f (0x3f800000) is written as 00
// 00 80 3f.
void put_float(unsigned char *p, float value) {
  uint32_t bits;
  memcpy(&bits, &value, sizeof bits);
  put32(p, bits);
}

}  // namespace

// Relies on the enclosing function naming its output array `bytes`.
#define AT(type, field) (bytes + offsetof(type, field))

void encode_stat(const fl_stat_t *s, unsigned char bytes[FL_STAT_SIZE]) {
  // Clearing first means that any gap between fields goes out as zero instead of whatever the
  // caller's buffer held.
  memset(bytes, 0, FL_STAT_SIZE);
  put_int(AT(fl_stat_t, status), s->status);
  put_int(AT(fl_stat_t, error), s->error);
  // Character arrays have no byte order, so they are copied whole, including what follows the
  // terminator.
  memcpy(AT(fl_stat_t, errorString), s->errorString, sizeof s->errorString);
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
  memcpy(AT(fl_info_t, torrent), f->torrent, sizeof f->torrent);
  memcpy(AT(fl_info_t, hash), f->hash, sizeof f->hash);
  memcpy(AT(fl_info_t, hashString), f->hashString, sizeof f->hashString);
  memcpy(AT(fl_info_t, name), f->name, sizeof f->name);
  put_int(AT(fl_info_t, flags), f->flags);
  put32(AT(fl_info_t, trackerList), f->trackerList);
  put_int(AT(fl_info_t, trackerTiers), f->trackerTiers);
  memcpy(AT(fl_info_t, comment), f->comment, sizeof f->comment);
  memcpy(AT(fl_info_t, creator), f->creator, sizeof f->creator);
  put_int(AT(fl_info_t, dateCreated), f->dateCreated);
  put_int(AT(fl_info_t, pieceSize), f->pieceSize);
  put_int(AT(fl_info_t, pieceCount), f->pieceCount);
  put64(AT(fl_info_t, totalSize), f->totalSize);
  put32(AT(fl_info_t, pieces), f->pieces);
  put_int(AT(fl_info_t, multifile), f->multifile);
  put_int(AT(fl_info_t, fileCount), f->fileCount);
  put32(AT(fl_info_t, files), f->files);
}
