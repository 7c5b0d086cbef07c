// Reading torrent entries from the daemon's status stream.
#include "status_stream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <sys/time.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// Builds status entries byte by byte, hands them to the readers in pieces of many sizes, and
// checks the decoded fields. An entry is a status record of 248 bytes followed by an info record
// of 4208, 4456 in all. entry(k) derives its fields from k and expect_entry works them out again,
// so lost, swapped or shifted entries show. read_all drives read_status_entry over a stdio stream,
// and read_all_fd drives read_status_entry_fd over a socket. Both are held to one rule: an entry
// cut inside its status record is dropped, while one cut later is delivered with zeros for what is
// missing.
constexpr size_t stat_size = 248, info_size = 4208, entry_size = 4456;

// Byte images written by offset in the device's little-endian layout.
void put32(std::string &b, size_t at, uint32_t v) {
  // The lowest byte goes first: 0x01020304 is stored as 04 03 02 01. The text must already reach
  // past the last byte written, since indexing does not extend it.
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<char>(v >> (8 * i));
}
void put64(std::string &b, size_t at, uint64_t v) {
  for (int i = 0; i < 8; ++i) b[at + i] = static_cast<char>(v >> (8 * i));
}
void put_float(std::string &b, size_t at, float v) {
  uint32_t bits;
  // Copies the bits of the float; a conversion to an integer would change the number.
  memcpy(&bits, &v, sizeof bits);
  put32(b, at, bits);
}
// Replaces as many bytes as it writes, so later offsets stay where they are. It adds no zero byte,
// so the text ends only if the byte after it is already zero.
void put_text(std::string &b, size_t at, const std::string &text) { b.replace(at, text.size(), text); }

// Entry k of a test stream: its fields tell which entry it is.
std::string entry(int k) {
  // The zero fill ends every text and leaves the fields not set below at 0.
  std::string b(entry_size, '\0');
  put32(b, 0, static_cast<uint32_t>(k));                        // status
  put_text(b, 8, "error " + std::to_string(k));                 // errorString
  put64(b, 208, 1000 * static_cast<uint64_t>(k) + 1);           // downloaded
  put_text(b, stat_size + 0, "file " + std::to_string(k));      // torrent
  // This is the lowest byte of the number torrent_id returns. Using k + 1 keeps it different from
  // 0 even for entry 0, since 0 is what a hash that never arrived gives.
  b[stat_size + 1024] = static_cast<char>(k + 1);               // hash
  put_text(b, stat_size + 1085, "torrent " + std::to_string(k));  // name
  // Above 2^32, so a size read through 32 bits would lose its upper part and fail the check.
  put64(b, stat_size + 4184, (uint64_t{1} << 33) + static_cast<uint64_t>(k));  // totalSize
  return b;
}

struct Entry {
  fl_stat_t stat;
  fl_info_t info;
};

// Takes over the stream and closes it, so callers must not close it again.
std::vector<Entry> read_all(FILE *stream) {
  std::vector<Entry> entries;
  // The same record is filled anew for each entry. A cut entry that follows a whole one therefore
  // shows whether the reader clears what the earlier one left behind.
  Entry e;
  while (read_status_entry(stream, &e.stat, &e.info)) {
    entries.push_back(e);
    if (entries.size() > 100) break;  // a reader that never ends
  }
  fclose(stream);
  return entries;
}

// Checks entry k, of whose info record `info_bytes` arrived.
void expect_entry(const Entry &e, int k, size_t info_bytes) {
  SCOPED_TRACE("entry " + std::to_string(k));
  EXPECT_EQ(e.stat.status, k);
  EXPECT_STREQ(e.stat.errorString, ("error " + std::to_string(k)).c_str());
  EXPECT_EQ(e.stat.downloaded, 1000 * static_cast<uint64_t>(k) + 1);
  if (info_bytes == info_size) {
    EXPECT_STREQ(e.info.torrent, ("file " + std::to_string(k)).c_str());
    EXPECT_EQ(torrent_id(&e.info), static_cast<uint32_t>(k + 1));
    EXPECT_STREQ(e.info.name, ("torrent " + std::to_string(k)).c_str());
    EXPECT_EQ(e.info.totalSize, (uint64_t{1} << 33) + static_cast<uint64_t>(k));
  } else {  // what never arrived reads as zero
    // With 1 byte arrived the text is "f"; with 100 it is the whole "file k", which is shorter
    // than that.
    EXPECT_EQ(std::string(e.info.torrent), ("file " + std::to_string(k)).substr(0, info_bytes));
    // The hash starts at byte 1024 of the info record and the name and size come later, so none of
    // them has arrived in the cuts used here, which end at 100 bytes or less.
    EXPECT_EQ(torrent_id(&e.info), 0u);
    EXPECT_STREQ(e.info.name, "");
    EXPECT_EQ(e.info.totalSize, 0u);
  }
}

// A stream that hands out `bytes` in pieces of at most `piece` bytes, then
// reports the end or, with `fail`, a read error.
struct Pieces {
  std::string bytes;
  // `at` counts the bytes already handed out and never passes the end of `bytes`.
  size_t at, piece;
  bool fail;
};

// Uses fopencookie, a GNU extension that builds a FILE on top of callbacks. The lambdas capture
// nothing, because they must convert to plain function pointers; their state travels in the
// cookie.
FILE *pieces_stream(const std::string &bytes, size_t piece, bool fail = false) {
  cookie_io_functions_t io = {};
  io.read = [](void *cookie, char *buf, size_t size) -> ssize_t {
    Pieces *p = static_cast<Pieces *>(cookie);
    // The smallest of what stdio asks for, the piece size and what is left, so it becomes 0 once
    // all bytes have been handed out.
    size_t n = std::min({size, p->piece, p->bytes.size() - p->at});
    if (n == 0) return p->fail ? -1 : 0;
    memcpy(buf, p->bytes.data() + p->at, n);
    p->at += n;
    return static_cast<ssize_t>(n);
  };
  io.close = [](void *cookie) {
    // fclose ends up here, so the Pieces object lives exactly as long as its stream.
    delete static_cast<Pieces *>(cookie);
    return 0;
  };
  return fopencookie(new Pieces{bytes, 0, piece, fail}, "r", io);
}

TEST(StatusStream, EntriesInAnyPieces) {
  std::string three = entry(0) + entry(1) + entry(2);
  const struct {
    const char *label;
    size_t length;  // of the stream `three` cut to this many bytes
    size_t whole;   // entries that arrive whole
    // Serves only as yes or no below; the number of info bytes that arrived is worked out from the
    // length.
    size_t cut_info;  // info bytes of one more entry, or 0 for none
  } cases[] = {
      {"an empty stream", 0, 0, 0},
      {"fewer than 248 bytes", 247, 0, 0},
      {"one status record alone", 248, 0, 1},
      {"an entry and 100 bytes", entry_size + 100, 1, 0},
      {"an entry with 100 bytes of info", stat_size + 100, 0, 1},
      {"three whole entries", 3 * entry_size, 3, 0},
      {"two entries and 247 bytes", 2 * entry_size + 247, 2, 0},
      {"two entries and a cut one", 2 * entry_size + stat_size + 100, 2, 1},
  };
  for (const auto &c : cases) {
    // Pieces of 7 bytes divide neither 248 nor 4456, so record borders fall inside pieces. The
    // largest size holds the whole stream of 13368 bytes at once.
    for (size_t piece : {size_t{1}, size_t{7}, entry_size, size_t{1} << 20}) {
      SCOPED_TRACE(std::string(c.label) + ", pieces of " + std::to_string(piece));
      std::vector<Entry> entries = read_all(pieces_stream(three.substr(0, c.length), piece));
      ASSERT_EQ(entries.size(), c.whole + (c.cut_info ? 1 : 0));
      for (size_t k = 0; k < c.whole; ++k) expect_entry(entries[k], static_cast<int>(k), info_size);
      if (c.cut_info) {
        // For two entries and a cut one, the length is 9260: less 8912 for the whole entries and
        // 248 for the status record, 100 remain. For a status record alone it is 0.
        size_t arrived = c.length - c.whole * entry_size - stat_size;
        expect_entry(entries[c.whole], static_cast<int>(c.whole), arrived);
      }
    }
  }
}

TEST(StatusStream, ReadErrorEndsTheStream) {
  std::string two = entry(0) + entry(1);
  // 100 bytes do not fill a status record, so the error leaves no entry at all.
  EXPECT_EQ(read_all(pieces_stream(two.substr(0, 100), 64, true)).size(), 0u);
  // The second entry has its status record and 100 info bytes when the error comes, and it must be
  // delivered just as at a plain end of stream.
  std::vector<Entry> entries = read_all(pieces_stream(two.substr(0, entry_size + stat_size + 100), 64, true));
  ASSERT_EQ(entries.size(), 2u);
  expect_entry(entries[0], 0, info_size);
  expect_entry(entries[1], 1, 100);
}

// The daemon side of a real connection, writing one byte at a time.
TEST(StatusStream, SocketDeliveringOneByteAtATime) {
  std::string bytes = entry(0) + entry(1) + entry(2);
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  // The writer needs its own thread: if nobody read, a full socket buffer could block it for good.
  std::thread daemon([&] {
    for (char c : bytes)
      if (write(fds[1], &c, 1) != 1) break;
    // Closing this end is what the reader sees as the end of the stream.
    close(fds[1]);
  });
  // The stream now owns fds[0], which read_all closes along with it.
  FILE *stream = fdopen(fds[0], "r+");
  ASSERT_NE(stream, nullptr);
  std::vector<Entry> entries = read_all(stream);
  // The thread uses bytes and fds by reference, so it has to finish before they go out of scope.
  daemon.join();
  ASSERT_EQ(entries.size(), 3u);
  for (int k = 0; k < 3; ++k) expect_entry(entries[k], k, info_size);
}

// read_status_entry_fd over a real connection whose daemon side writes
// `bytes` in pieces of `piece` bytes, then closes or, with `stall`, stays
// silent past the reader's time limit.
std::vector<Entry> read_all_fd(const std::string &bytes, size_t piece, bool stall, int *error) {
  int fds[2];
  EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  struct timeval limit = {0, 100000};
  // With this limit of 0.1 seconds, a read that gets no data fails instead of waiting on.
  setsockopt(fds[0], SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  std::thread daemon([&] {
    for (size_t at = 0; at < bytes.size(); at += piece)
      if (write(fds[1], bytes.data() + at, std::min(piece, bytes.size() - at)) <= 0) break;
    // The silence lasts three times the reader's limit, so the reader gives up before the close
    // could look like a normal end.
    if (stall) usleep(300000);
    close(fds[1]);
  });
  std::vector<Entry> entries;
  Entry e;
  *error = 0;
  // Static, so the same reader serves every call, and status_reader_open has to start it afresh
  // for each connection.
  static StatusReader reader;
  status_reader_open(&reader, fds[0]);
  const fl_stat_t *stat;
  const fl_info_t *info;
  // The count is tested first, so a reader that never ends stops after 101 entries.
  while (entries.size() <= 100 && read_status_entry_fd(&reader, &stat, &info, error)) {
    // Both records are copied out before the next call, because entries may be moved within the
    // reader's buffer between reads.
    e.stat = *stat;
    e.info = *info;
    entries.push_back(e);
  }
  daemon.join();
  close(fds[0]);
  return entries;
}

TEST(StatusStream, EntriesStraightFromTheConnection) {
  std::string three = entry(0) + entry(1) + entry(2);
  const struct {
    const char *label;
    size_t length;    // of the stream `three` cut to this many bytes
    size_t whole;     // entries that arrive whole
    bool cut_info;    // and one more whose info record is cut short
  } cases[] = {
      {"an empty stream", 0, 0, false},
      {"fewer than 248 bytes", 247, 0, false},
      {"one status record alone", stat_size, 0, true},
      {"three whole entries", 3 * entry_size, 3, false},
      {"two entries and a cut one", 2 * entry_size + stat_size + 100, 2, true},
  };
  for (const auto &c : cases) {
    for (size_t piece : {size_t{7}, size_t{300}, entry_size, size_t{1} << 20}) {
      SCOPED_TRACE(std::string(c.label) + ", pieces of " + std::to_string(piece));
      int error = -1;
      std::vector<Entry> entries = read_all_fd(three.substr(0, c.length), piece, false, &error);
      // A stream cut in the middle of a record still ends by a plain close, so no error is
      // reported for any of these lengths.
      EXPECT_EQ(error, 0);
      ASSERT_EQ(entries.size(), c.whole + (c.cut_info ? 1 : 0));
      for (size_t k = 0; k < c.whole; ++k) expect_entry(entries[k], static_cast<int>(k), info_size);
      if (c.cut_info)
        expect_entry(entries[c.whole], static_cast<int>(c.whole), c.length - c.whole * entry_size - stat_size);
    }
  }
}

TEST(StatusStream, EntriesAcrossTheReadersBufferEdge) {
  // More entries than the reader's buffer holds, so that entries straddle
  // its end and are moved to its start between reads.
  std::string many;
  for (int k = 0; k < 20; ++k) many += entry(k);
  // With pieces of 4457 bytes the border moves by one byte from entry to entry, so each piece ends
  // at another place in a record.
  for (size_t piece : {size_t{300}, entry_size + 1, size_t{1} << 20}) {
    SCOPED_TRACE("pieces of " + std::to_string(piece));
    int error = -1;
    std::vector<Entry> entries = read_all_fd(many, piece, false, &error);
    EXPECT_EQ(error, 0);
    ASSERT_EQ(entries.size(), 20u);
    for (int k = 0; k < 20; ++k) expect_entry(entries[k], k, info_size);
  }
}

TEST(StatusStream, SilentDaemonEndsTheStreamWithItsError) {
  std::string two = entry(0) + entry(1);
  int error = 0;
  // The second entry stops 100 bytes into its status record, so only the first can be delivered
  // before the time limit strikes.
  std::vector<Entry> entries = read_all_fd(two.substr(0, entry_size + 100), 64, true, &error);
  // POSIX lets the two codes differ, so either is accepted.
  EXPECT_TRUE(error == EAGAIN || error == EWOULDBLOCK) << error;
  ASSERT_EQ(entries.size(), 1u);
  expect_entry(entries[0], 0, info_size);
}

TEST(StatusStream, DecodesFieldsAtTheirOffsets) {
  std::string b(entry_size, '\0');
  put32(b, 0, static_cast<uint32_t>(-1));       // status
  put32(b, 4, static_cast<uint32_t>(-7));       // error
  put_text(b, 8, "tracker did not answer");     // errorString
  // These floats are compared exactly further down, which holds because their bits are carried
  // over unchanged.
  put_float(b, 144, -0.5f);                     // progress
  put_float(b, 148, 100.25f);                   // rateDownload
  put_float(b, 152, 1e-3f);                     // rateUpload
  put32(b, 160, static_cast<uint32_t>(-3));     // peersTotal
  put32(b, 180, 11);                            // peersUploading
  put32(b, 184, 2147483647);                    // peersDownloading
  // Written byte by byte and not with put64, so the byte order is checked apart from the helper:
  // the 1 in the fifth byte means 2^32, or 4294967296.
  const unsigned char downloaded[] = {0, 0, 0, 0, 1, 0, 0, 0};
  memcpy(&b[208], downloaded, sizeof downloaded);
  // The top bit is set, so a signed or a 32-bit reading would not give the same number.
  put64(b, 216, 0xfedcba9876543210ull);         // uploaded
  // The first four bytes, lowest first, make 0x04030201, which is 67305985. The 5 must not enter
  // the number.
  const unsigned char hash[] = {1, 2, 3, 4, 5};
  memcpy(&b[stat_size + 1024], hash, sizeof hash);
  put_text(b, stat_size + 1085, "Ubuntu ${CGI} <iso>");  // name
  put64(b, stat_size + 4184, 4700000000ull);    // totalSize

  Entry e;
  FILE *stream = pieces_stream(b, b.size());
  ASSERT_TRUE(read_status_entry(stream, &e.stat, &e.info));
  // The stream held exactly one entry, so the second call must report the end.
  EXPECT_FALSE(read_status_entry(stream, &e.stat, &e.info));
  fclose(stream);
  EXPECT_EQ(e.stat.status, -1);
  EXPECT_EQ(e.stat.error, -7);
  EXPECT_STREQ(e.stat.errorString, "tracker did not answer");
  EXPECT_EQ(e.stat.progress, -0.5f);
  EXPECT_EQ(e.stat.rateDownload, 100.25f);
  EXPECT_EQ(e.stat.rateUpload, 1e-3f);
  EXPECT_EQ(e.stat.peersTotal, -3);
  EXPECT_EQ(e.stat.peersUploading, 11);
  EXPECT_EQ(e.stat.peersDownloading, 2147483647);
  EXPECT_EQ(e.stat.downloaded, 4294967296u);
  EXPECT_EQ(e.stat.uploaded, 0xfedcba9876543210ull);
  EXPECT_EQ(torrent_id(&e.info), 67305985u);
  EXPECT_STREQ(e.info.name, "Ubuntu ${CGI} <iso>");
  EXPECT_EQ(e.info.totalSize, 4700000000ull);
}

TEST(StatusStream, TextWithoutItsZeroByteEndsWithItsField) {
  std::string b(entry_size, 'x');  // no zero byte anywhere
  // The length 7 keeps the zero byte and the letters after it, so the count of 3 below shows that
  // reading stops at the zero and not at the last letter.
  put_text(b, stat_size + 0, std::string("abc\0def", 7));  // torrent: ends early
  Entry e;
  FILE *stream = pieces_stream(b, b.size());
  ASSERT_TRUE(read_status_entry(stream, &e.stat, &e.info));
  fclose(stream);
  // The bytes after the field are 'x' as well, so only the field's own size can stop the count, at
  // 128 here.
  EXPECT_EQ(text_length(e.stat.errorString), 128u);
  EXPECT_EQ(text_length(e.info.name), 1024u);
  EXPECT_EQ(text_length(e.info.hashString), 41u);
  EXPECT_EQ(text_length(e.info.torrent), 3u);
}

}  // namespace
