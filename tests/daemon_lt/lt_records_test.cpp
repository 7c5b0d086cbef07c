// The libtorrent engine's mapping of libtorrent's view onto the device
// records: state codes, storage error codes, and the fields of a record.
#include "lt_records.h"

#include <libtorrent/create_torrent.hpp>
#include <libtorrent/error_code.hpp>
#include <libtorrent/torrent_info.hpp>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

namespace lt = libtorrent;

TEST(StorageErrorCode, ErrnoValuesMapToTheDeviceCodes) {
  struct Case {
    int value;
    int expected;
  } cases[] = {
      {ENOSPC, FL_ERROR_IO_SPACE},       {EDQUOT, FL_ERROR_IO_SPACE},        {EACCES, FL_ERROR_IO_PERMISSIONS},
      {EPERM, FL_ERROR_IO_PERMISSIONS},  {EROFS, FL_ERROR_IO_PERMISSIONS},   {ENOENT, FL_ERROR_IO_PARENT},
      {ENOTDIR, FL_ERROR_IO_PARENT},     {EFBIG, FL_ERROR_IO_FILE_TOO_BIG},  {EMFILE, FL_ERROR_IO_OPEN_FILES},
      {ENFILE, FL_ERROR_IO_OPEN_FILES},  {EIO, FL_ERROR_IO_OTHER},
  };
  for (const Case &c : cases) {
    // On Linux both categories carry errno values, so an error must map alike whichever one it
    // arrives with.
    EXPECT_EQ(storage_error_code(lt::error_code(c.value, boost::system::generic_category())), c.expected) << c.value;
    EXPECT_EQ(storage_error_code(lt::error_code(c.value, boost::system::system_category())), c.expected) << c.value;
  }
  EXPECT_EQ(storage_error_code(lt::error_code()), FL_ERROR_NONE);
  // libtorrent's own errors share numbers with errno: they must not be read as errno.
  EXPECT_EQ(storage_error_code(lt::error_code(ENOSPC, lt::libtorrent_category())), FL_ERROR_IO_OTHER);
}

TEST(StateCode, FromLibtorrentStateFlagsAndTheStopCommand) {
  using S = lt::torrent_status;
  // libtorrent's queue may start a torrent that is auto-managed and paused. Paused without
  // auto_managed means the queue leaves it alone, and the flags alone don't tell whether a stop
  // command was the cause.
  const lt::torrent_flags_t running = lt::torrent_flags::auto_managed;
  const lt::torrent_flags_t queued = lt::torrent_flags::auto_managed | lt::torrent_flags::paused;
  const lt::torrent_flags_t paused = lt::torrent_flags::paused;
  // The stopped column is passed beside the libtorrent status and outranks its flags: downloading
  // and paused reads as stopped with true and as queued with false. Checking resume data counts as
  // waiting even while running, and checking files does so only while queued.
  struct Case {
    S::state_t state;
    lt::torrent_flags_t flags;
    bool stopped;
    int expected;
  } cases[] = {
      {S::checking_resume_data, running, false, FL_STATUS_CHECK_WAIT},
      {S::checking_files, queued, false, FL_STATUS_CHECK_WAIT},
      {S::checking_files, running, false, FL_STATUS_CHECK},
      {S::downloading_metadata, running, false, FL_STATUS_DOWNLOAD},
      {S::downloading, running, false, FL_STATUS_DOWNLOAD},
      {S::downloading, queued, false, FL_STATUS_QUEUED},
      {S::finished, running, false, FL_STATUS_SEED},
      {S::seeding, running, false, FL_STATUS_SEED},
      {S::seeding, queued, false, FL_STATUS_QUEUED},
      {S::downloading, paused, true, FL_STATUS_STOPPED},
      // A status update taken before the stop command was carried out.
      {S::downloading, running, true, FL_STATUS_STOPPED},
      // One taken before a start: the torrent waits for the queue.
      {S::downloading, paused, false, FL_STATUS_QUEUED},
  };
  for (const Case &c : cases) {
    S st;
    st.state = c.state;
    st.flags = c.flags;
    EXPECT_EQ(state_code(st, c.stopped), c.expected) << static_cast<int>(c.state) << " stopped " << c.stopped;
  }
  S failed;
  failed.state = S::seeding;
  failed.flags = running;
  // Neither the flags nor the stop argument says stopped here, so the error alone must turn a
  // seeding torrent into a stopped one.
  failed.errc = lt::error_code(ENOSPC, boost::system::generic_category());
  EXPECT_EQ(state_code(failed, false), FL_STATUS_STOPPED);
}

namespace {

// Builds the metadata in memory, and no Album file has to exist because the piece hashes are set
// by hand. The shared first folder becomes the torrent's name, and the two files add up to 150000
// bytes.
std::shared_ptr<lt::torrent_info> folder_torrent() {
  lt::file_storage files;
  files.add_file("Album/a.flac", 100000);
  files.add_file("Album/b.flac", 50000);
  lt::create_torrent maker(files, 16384, lt::create_torrent::v1_only);
  for (lt::piece_index_t i(0); i < maker.end_piece(); ++i) maker.set_hash(i, lt::sha1_hash("01234567890123456789"));
  // Longer than the record's comment field, so that fill_info has to cut it.
  maker.set_comment(std::string(2000, 'c').c_str());
  maker.set_creator("maker");
  maker.add_tracker("http://a.example/announce", 0);
  maker.add_tracker("http://b.example/announce", 1);
  std::vector<char> bytes;
  // Encoding and parsing again yields a torrent_info like one read from a .torrent file, with its
  // info hash computed from the bytes.
  lt::bencode(std::back_inserter(bytes), maker.generate());
  return std::make_shared<lt::torrent_info>(bytes, lt::from_span);
}

}  // namespace

TEST(Records, EveryFieldFromTheStatusAndTheMetadata) {
  auto ti = folder_torrent();
  lt::torrent_status st;
  st.state = lt::torrent_status::downloading;
  st.flags = lt::torrent_flags::auto_managed;
  st.progress = 0.25f;
  st.download_payload_rate = 2048;
  st.upload_payload_rate = 512;
  // The expected values follow from these: 150000 - 50000 leaves 100000 bytes, and 3000000000 sent
  // over 6000000000 received is a ratio of 0.5.
  st.total_wanted = 150000;
  st.total_wanted_done = 50000;
  st.all_time_download = 6000000000LL;  // beyond 32 bits
  st.all_time_upload = 3000000000LL;
  st.num_peers = 5;
  st.num_seeds = 2;
  st.added_time = 1700000000;
  lt::sha1_hash hash = ti->info_hashes().get_best();
  std::string torrent_file = "/var/tmp/upload/album.torrent";
  std::string tracker_error = "unregistered torrent";
  std::string own_error;
  TorrentView view;
  // The view holds pointers to these locals, so they must outlive it. A later change to st is seen
  // by the next fill_stat without building the view again.
  view.status = &st;
  view.metadata = ti.get();
  view.hash = &hash;
  view.torrent_file = &torrent_file;
  view.tracker_error = &tracker_error;
  view.own_error = &own_error;
  view.tracker_tiers = 2;

  fl_stat_t stat;
  fl_info_t info;
  // The time passed in is 100 seconds after added_time, so startDate below can be told apart from
  // it.
  fill_stat(&view, 1700000100, &stat);
  fill_info(&view, &info);
  EXPECT_EQ(stat.status, FL_STATUS_DOWNLOAD);
  // With no storage error and an empty own_error the tracker's message is what gets reported, and
  // the torrent still counts as downloading.
  EXPECT_EQ(stat.error, FL_ERROR_TRACKER);
  EXPECT_STREQ(stat.errorString, "unregistered torrent");
  EXPECT_EQ(stat.cannotConnect, 1);
  EXPECT_FLOAT_EQ(stat.progress, 0.25f);
  // The record's rates are in units of 1024 bytes per second, while libtorrent gives bytes: 2048
  // becomes 2.0 and 512 becomes 0.5.
  EXPECT_FLOAT_EQ(stat.rateDownload, 2.0f);
  EXPECT_FLOAT_EQ(stat.rateUpload, 0.5f);
  // Worked out from the rate in bytes, in whole seconds: 100000 / 2048 is 48.
  EXPECT_EQ(stat.eta, 100000 / 2048);
  EXPECT_EQ(stat.left, 100000u);
  EXPECT_EQ(stat.downloaded, 6000000000ULL);
  EXPECT_EQ(stat.uploaded, 3000000000ULL);
  EXPECT_FLOAT_EQ(stat.ratio, 0.5f);
  EXPECT_EQ(stat.startDate, 1700000000u);
  EXPECT_EQ(stat.tracker, 0u);

  EXPECT_STREQ(info.torrent, "/var/tmp/upload/album.torrent");
  EXPECT_EQ(memcmp(info.hash, hash.data(), 20), 0);
  EXPECT_EQ(strlen(info.hashString), 40u);
  EXPECT_STREQ(info.name, "Album");
  EXPECT_EQ(strlen(info.comment), sizeof info.comment - 1);  // cut so its zero byte fits
  EXPECT_STREQ(info.creator, "maker");
  EXPECT_EQ(info.pieceSize, 16384);
  // Rounded up, as the last piece is short: nine pieces hold 147456 bytes, so 150000 need a tenth.
  EXPECT_EQ(info.pieceCount, (150000 + 16383) / 16384);
  EXPECT_EQ(info.totalSize, 150000u);
  EXPECT_EQ(info.multifile, 1);
  EXPECT_EQ(info.fileCount, 2);
  EXPECT_EQ(info.trackerTiers, 2);
  // The OR is zero only if all three fields are, so one check covers them.
  EXPECT_EQ(info.trackerList | info.pieces | info.files, 0u);

  // A storage error outranks the tracker's; an unknown rate gives eta -1.
  st.errc = lt::error_code(ENOSPC, boost::system::generic_category());
  // Index 1 is the second file added, hence "Album/b.flac" in the message below.
  st.error_file = lt::file_index_t{1};
  // There are still 100000 bytes left, so dividing by this rate has to be avoided.
  st.download_payload_rate = 0;
  fill_stat(&view, 1700000100, &stat);
  EXPECT_EQ(stat.status, FL_STATUS_STOPPED);
  EXPECT_EQ(stat.error, FL_ERROR_IO_SPACE);
  EXPECT_NE(strstr(stat.errorString, "Album/b.flac"), nullptr) << stat.errorString;
  EXPECT_EQ(stat.eta, -1);
}
