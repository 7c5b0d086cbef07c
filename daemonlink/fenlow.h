// Records shared between the panel and the torrent daemon.
//
// On the wire every record is the memory image of the structure on the
// device: 32-bit little-endian MIPS, natural alignment, 4-byte pointers.
// Pointer fields are declared as 32-bit words (addresses inside the daemon's
// process, never followed by a reader) so that these declarations have the
// device layout on every host; the static_asserts below hold it to that.
// Readers decode fields from the bytes in little-endian order (status_stream.h)
// instead of copying the image, so a big-endian host reads the same values.
#pragma once

#include <cstddef>
#include <cstdint>

// A device address, meaningful only inside the daemon.
typedef uint32_t fl_device_ptr_t;

// State codes the daemon reports in fl_stat_t.status.
enum {
  FL_STATUS_CHECK_WAIT = 1,  // waiting to verify local data
  FL_STATUS_CHECK = 2,       // verifying local data
  FL_STATUS_DOWNLOAD = 4,    // downloading
  FL_STATUS_SEED = 8,        // seeding
  FL_STATUS_STOPPING = 16,   // stopping
  FL_STATUS_STOPPED = 32,    // stopped
  FL_STATUS_QUEUED = 64,     // waiting for a free slot
  FL_STATUS_LIMIT = 128      // stopped by a seeding limit (ratio or time); errorString says which
};

// fl_info_t.flags: FL_FLAG_FILES_CHOSEN when some files of the torrent are
// skipped; the number of files chosen is then
// (flags >> FL_FLAG_CHOSEN_SHIFT) & FL_FLAG_CHOSEN_MASK, and totalSize counts
// the chosen files only. The other bits are left to other daemons' own use.
enum { FL_FLAG_FILES_CHOSEN = 0x40000000, FL_FLAG_CHOSEN_SHIFT = 8, FL_FLAG_CHOSEN_MASK = 0x3fffff };

// Error codes the daemon reports in fl_stat_t.error (0: no error).
enum {
  FL_ERROR_NONE = 0,
  FL_ERROR_ASSERT = 1,             // internal error
  FL_ERROR_IO_PARENT = 2,          // download folder missing
  FL_ERROR_IO_PERMISSIONS = 3,     // no permission to write
  FL_ERROR_IO_SPACE = 4,           // storage full
  FL_ERROR_IO_FILE_TOO_BIG = 5,    // file too large for the file system
  FL_ERROR_IO_OPEN_FILES = 6,      // too many open files
  FL_ERROR_IO_DUP_DOWNLOAD = 7,    // already downloading this content
  FL_ERROR_IO_OTHER = 8,           // other storage error
  FL_ERROR_TRACKER = 9             // tracker failure
};

typedef struct fl_tracker_info_s {
  fl_device_ptr_t address;   // char *
  int32_t port;
  fl_device_ptr_t announce;  // char *
  fl_device_ptr_t scrape;    // char *
} fl_tracker_info_t;

typedef struct fl_tracker_tier_s {
  fl_device_ptr_t list;  // fl_tracker_info_t *
  int32_t count;
} fl_tracker_tier_t;

typedef struct fl_file_s {
  uint64_t length;
  char name[1024];
} fl_file_t;

typedef struct fl_stat_s {
  int32_t status;
  int32_t error;
  char errorString[128];
  int32_t cannotConnect;
  fl_device_ptr_t tracker;  // fl_tracker_info_t *
  float progress;
  float rateDownload;  // KiB/s
  float rateUpload;    // KiB/s
  int32_t eta;
  int32_t peersTotal;
  int32_t peersFrom[4];
  int32_t peersUploading;
  int32_t peersDownloading;
  int32_t seeders;
  int32_t leechers;
  int32_t completedFromTracker;
  uint64_t left;
  uint64_t downloaded;
  uint64_t uploaded;
  float swarmspeed;
  float ratio;
  uint64_t startDate;
  uint64_t activityDate;
} fl_stat_t;

typedef struct fl_info_s {
  char torrent[1024];
  uint8_t hash[20];
  char hashString[41];
  char name[1024];
  // 3 bytes of alignment padding on the device
  int32_t flags;
  fl_device_ptr_t trackerList;  // fl_tracker_tier_t *
  int32_t trackerTiers;
  char comment[1024];
  char creator[1024];
  int32_t dateCreated;
  int32_t pieceSize;
  int32_t pieceCount;
  uint64_t totalSize;
  fl_device_ptr_t pieces;  // uint8_t *
  int32_t multifile;
  int32_t fileCount;
  fl_device_ptr_t files;  // fl_file_t *
} fl_info_t;

enum { FL_STAT_SIZE = 248, FL_INFO_SIZE = 4208, FL_ENTRY_SIZE = FL_STAT_SIZE + FL_INFO_SIZE };

static_assert(sizeof(float) == 4, "float must be IEEE single precision");
static_assert(sizeof(fl_stat_t) == FL_STAT_SIZE, "fl_stat_t device size");
static_assert(offsetof(fl_stat_t, status) == 0);
static_assert(offsetof(fl_stat_t, error) == 4);
static_assert(offsetof(fl_stat_t, errorString) == 8);
static_assert(offsetof(fl_stat_t, cannotConnect) == 136);
static_assert(offsetof(fl_stat_t, tracker) == 140);
static_assert(offsetof(fl_stat_t, progress) == 144);
static_assert(offsetof(fl_stat_t, rateDownload) == 148);
static_assert(offsetof(fl_stat_t, rateUpload) == 152);
static_assert(offsetof(fl_stat_t, eta) == 156);
static_assert(offsetof(fl_stat_t, peersTotal) == 160);
static_assert(offsetof(fl_stat_t, peersFrom) == 164);
static_assert(offsetof(fl_stat_t, peersUploading) == 180);
static_assert(offsetof(fl_stat_t, peersDownloading) == 184);
static_assert(offsetof(fl_stat_t, seeders) == 188);
static_assert(offsetof(fl_stat_t, leechers) == 192);
static_assert(offsetof(fl_stat_t, completedFromTracker) == 196);
static_assert(offsetof(fl_stat_t, left) == 200);
static_assert(offsetof(fl_stat_t, downloaded) == 208);
static_assert(offsetof(fl_stat_t, uploaded) == 216);
static_assert(offsetof(fl_stat_t, swarmspeed) == 224);
static_assert(offsetof(fl_stat_t, ratio) == 228);
static_assert(offsetof(fl_stat_t, startDate) == 232);
static_assert(offsetof(fl_stat_t, activityDate) == 240);

static_assert(sizeof(fl_info_t) == FL_INFO_SIZE, "fl_info_t device size");
static_assert(offsetof(fl_info_t, torrent) == 0);
static_assert(offsetof(fl_info_t, hash) == 1024);
static_assert(offsetof(fl_info_t, hashString) == 1044);
static_assert(offsetof(fl_info_t, name) == 1085);
static_assert(offsetof(fl_info_t, flags) == 2112);
static_assert(offsetof(fl_info_t, trackerList) == 2116);
static_assert(offsetof(fl_info_t, trackerTiers) == 2120);
static_assert(offsetof(fl_info_t, comment) == 2124);
static_assert(offsetof(fl_info_t, creator) == 3148);
static_assert(offsetof(fl_info_t, dateCreated) == 4172);
static_assert(offsetof(fl_info_t, pieceSize) == 4176);
static_assert(offsetof(fl_info_t, pieceCount) == 4180);
static_assert(offsetof(fl_info_t, totalSize) == 4184);
static_assert(offsetof(fl_info_t, pieces) == 4192);
static_assert(offsetof(fl_info_t, multifile) == 4196);
static_assert(offsetof(fl_info_t, fileCount) == 4200);
static_assert(offsetof(fl_info_t, files) == 4204);
