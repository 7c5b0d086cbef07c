// The device records as the daemon writes them, read back with the panel's
// own reader. Built without any engine, so it also runs on a big-endian
// machine, where it shows that the layout does not follow the host's order.
#include "records.h"
#include "status_stream.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

// Every field set to a value of its own, so a field written at the wrong
// offset or in the wrong order cannot read back right.
void fill(fl_stat_t *s, fl_info_t *f) {
  memset(s, 0, sizeof *s);
  memset(f, 0, sizeof *f);
  s->status = FL_STATUS_SEED;
  s->error = FL_ERROR_IO_SPACE;
  set_text(s->errorString, "No space left on device");
  s->cannotConnect = 1;
  s->tracker = 0x11223344;
  s->progress = 0.25f;
  s->rateDownload = 12.5f;
  s->rateUpload = -3.0f;
  s->eta = -1;
  s->peersTotal = 17;
  for (int i = 0; i < 4; ++i) s->peersFrom[i] = 100 + i;
  s->peersUploading = 5;
  s->peersDownloading = -2;
  s->seeders = 2147483647;
  s->leechers = -2147483647 - 1;
  s->completedFromTracker = 33;
  s->left = 0xFFFFFFFFFFFFFFFFull;
  s->downloaded = 0x0102030405060708ull;
  s->uploaded = 4294967296ull;
  s->swarmspeed = 1e30f;
  s->ratio = 1.5f;
  s->startDate = 1700000000;
  s->activityDate = 4102444800ull;  // after 2038

  set_text(f->torrent, "/var/tmp/upload/a.torrent");
  for (int i = 0; i < 20; ++i) f->hash[i] = static_cast<uint8_t>(i + 1);
  hash_hex(f->hash, f->hashString);
  set_text(f->name, "a name");
  f->flags = 7;
  f->trackerList = 0x55667788;
  f->trackerTiers = 3;
  set_text(f->comment, "a comment");
  set_text(f->creator, "a creator");
  f->dateCreated = 1600000000;
  f->pieceSize = 262144;
  f->pieceCount = 2800;
  f->totalSize = 734003200;
  f->pieces = 0x99AABBCC;
  f->multifile = 1;
  f->fileCount = 3;
  f->files = 0xDDEEFF00;
}

TEST(Records, PanelReadsBackEveryField) {
  fl_stat_t s, rs;
  fl_info_t f, rf;
  fill(&s, &f);
  unsigned char bytes[FL_ENTRY_SIZE];
  encode_entry(&s, &f, bytes);
  decode_stat(bytes, &rs);
  decode_info(bytes + FL_STAT_SIZE, &rf);

  EXPECT_EQ(rs.status, s.status);
  EXPECT_EQ(rs.error, s.error);
  EXPECT_STREQ(rs.errorString, s.errorString);
  EXPECT_EQ(rs.cannotConnect, s.cannotConnect);
  EXPECT_EQ(rs.tracker, s.tracker);
  EXPECT_EQ(rs.progress, s.progress);
  EXPECT_EQ(rs.rateDownload, s.rateDownload);
  EXPECT_EQ(rs.rateUpload, s.rateUpload);
  EXPECT_EQ(rs.eta, s.eta);
  EXPECT_EQ(rs.peersTotal, s.peersTotal);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(rs.peersFrom[i], s.peersFrom[i]);
  EXPECT_EQ(rs.peersUploading, s.peersUploading);
  EXPECT_EQ(rs.peersDownloading, s.peersDownloading);
  EXPECT_EQ(rs.seeders, s.seeders);
  EXPECT_EQ(rs.leechers, s.leechers);
  EXPECT_EQ(rs.completedFromTracker, s.completedFromTracker);
  EXPECT_EQ(rs.left, s.left);
  EXPECT_EQ(rs.downloaded, s.downloaded);
  EXPECT_EQ(rs.uploaded, s.uploaded);
  EXPECT_EQ(rs.swarmspeed, s.swarmspeed);
  EXPECT_EQ(rs.ratio, s.ratio);
  EXPECT_EQ(rs.startDate, s.startDate);
  EXPECT_EQ(rs.activityDate, s.activityDate);

  EXPECT_STREQ(rf.torrent, f.torrent);
  EXPECT_EQ(memcmp(rf.hash, f.hash, 20), 0);
  EXPECT_STREQ(rf.hashString, "0102030405060708090a0b0c0d0e0f1011121314");
  EXPECT_STREQ(rf.name, f.name);
  EXPECT_EQ(rf.flags, f.flags);
  EXPECT_EQ(rf.trackerList, f.trackerList);
  EXPECT_EQ(rf.trackerTiers, f.trackerTiers);
  EXPECT_STREQ(rf.comment, f.comment);
  EXPECT_STREQ(rf.creator, f.creator);
  EXPECT_EQ(rf.dateCreated, f.dateCreated);
  EXPECT_EQ(rf.pieceSize, f.pieceSize);
  EXPECT_EQ(rf.pieceCount, f.pieceCount);
  EXPECT_EQ(rf.totalSize, f.totalSize);
  EXPECT_EQ(rf.pieces, f.pieces);
  EXPECT_EQ(rf.multifile, f.multifile);
  EXPECT_EQ(rf.fileCount, f.fileCount);
  EXPECT_EQ(rf.files, f.files);
  EXPECT_EQ(torrent_id(&rf), hash_id(f.hash));
  EXPECT_EQ(hash_id(f.hash), 0x04030201u);
}

// The image itself, byte by byte at the device offsets, whatever the host.
TEST(Records, DeviceImageIsLittleEndian) {
  fl_stat_t s;
  fl_info_t f;
  fill(&s, &f);
  unsigned char bytes[FL_ENTRY_SIZE];
  encode_entry(&s, &f, bytes);
  const unsigned char status[] = {8, 0, 0, 0};
  const unsigned char downloaded[] = {8, 7, 6, 5, 4, 3, 2, 1};
  const unsigned char progress[] = {0x00, 0x00, 0x80, 0x3e};  // 0.25f
  const unsigned char id[] = {1, 2, 3, 4};
  const unsigned char total_size[] = {0x00, 0x00, 0xc0, 0x2b, 0, 0, 0, 0};  // 734003200
  EXPECT_EQ(memcmp(bytes + 0, status, 4), 0);
  EXPECT_EQ(memcmp(bytes + 144, progress, 4), 0);
  EXPECT_EQ(memcmp(bytes + 208, downloaded, 8), 0);
  EXPECT_EQ(memcmp(bytes + FL_STAT_SIZE + 1024, id, 4), 0);
  EXPECT_EQ(memcmp(bytes + FL_STAT_SIZE + 1085, "a name", 7), 0);
  EXPECT_EQ(memcmp(bytes + FL_STAT_SIZE + 4184, total_size, 8), 0);
  // The alignment gap after the name carries nothing.
  EXPECT_EQ(bytes[FL_STAT_SIZE + 2109] | bytes[FL_STAT_SIZE + 2110] | bytes[FL_STAT_SIZE + 2111], 0);
}

// A text field never leaks what followed the text in the daemon's memory,
// and a field that lacks its zero byte still gets one on the wire.
TEST(Records, TextFieldsCarryOnlyTheirText) {
  fl_stat_t s;
  fl_info_t f;
  fill(&s, &f);
  memset(f.name, 'x', sizeof f.name);  // no zero byte at all
  memcpy(f.comment, "short\0secret", 12);
  unsigned char bytes[FL_ENTRY_SIZE];
  encode_entry(&s, &f, bytes);
  const unsigned char *name = bytes + FL_STAT_SIZE + 1085;
  EXPECT_EQ(name[1022], 'x');
  EXPECT_EQ(name[1023], 0);
  const unsigned char *comment = bytes + FL_STAT_SIZE + 2124;
  EXPECT_EQ(memcmp(comment, "short\0\0\0\0\0\0\0", 12), 0);
}

TEST(Records, TextCutNeverSplitsAUtf8Character) {
  const std::string euro = "\xe2\x82\xac";    // 3 bytes
  const std::string emoji = "\xf0\x9f\x8e\xac";  // 4 bytes
  struct Case {
    const char *what;
    std::string text;
    size_t room;  // bytes before the zero byte
    std::string kept;
  };
  const Case cases[] = {
      {"fits exactly", "abc", 3, "abc"},
      {"plain ASCII cut", "abcdef", 3, "abc"},
      {"cut before a whole character", "ab" + euro, 2, "ab"},
      {"cut after its first byte", "ab" + euro, 3, "ab"},
      {"cut after its second byte", "ab" + euro, 4, "ab"},
      {"whole character fits", "ab" + euro + "c", 5, "ab" + euro},
      {"four-byte character cut in its middle", "a" + emoji + "b", 4, "a"},
      {"four-byte character whole", "a" + emoji + "b", 5, "a" + emoji},
      {"stray continuation bytes are cut as bytes", std::string("abcd\x80\x80\x80\x80\x80", 9), 6,
       std::string("abcd\x80\x80", 6)},
      {"a zero byte ends the text", std::string("ab\0cd", 5), 4, "ab"},
  };
  for (const Case &c : cases) {
    std::string field(c.room + 1, '?');
    copy_text_field(&field[0], field.size(), c.text.data(), c.text.size());
    EXPECT_EQ(std::string(field.c_str()), c.kept) << c.what;
    EXPECT_EQ(field.find_first_not_of('\0', c.kept.size()), std::string::npos) << c.what << ": rest not zero";
  }
}

// A name longer than the record's field, cut on the way and read back by
// the panel: a whole character less, never half of one.
TEST(Records, LongUtf8NameReadBackByThePanel) {
  std::string name;
  while (name.size() < 2000) name += "\xc3\xa9";  // é, 2 bytes: byte 1023 would be half of one
  fl_stat_t s;
  fl_info_t f;
  fill(&s, &f);
  set_text(f.name, name.data(), name.size());
  unsigned char bytes[FL_ENTRY_SIZE];
  encode_entry(&s, &f, bytes);
  FILE *stream = fmemopen(bytes, sizeof bytes, "rb");
  ASSERT_NE(stream, nullptr);
  fl_stat_t rs;
  fl_info_t rf;
  ASSERT_TRUE(read_status_entry(stream, &rs, &rf));
  fclose(stream);
  size_t length = text_length(rf.name);
  EXPECT_EQ(length, 1022u);  // 511 whole characters
  EXPECT_TRUE(std::string(rf.name, length) == name.substr(0, 1022));
}

}  // namespace
