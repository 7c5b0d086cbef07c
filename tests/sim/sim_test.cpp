// The simulated daemon's parts: torrent files, the records it streams, how
// its torrents move, and its answers to commands.
#include "bencode.h"
#include "commands.h"
#include "engine.h"
#include "model.h"
#include "records.h"
#include "sim_engine.h"
#include "status_stream.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <unistd.h>

namespace {

// The length is passed separately, so the text needs no terminator and may hold any byte.
bool parse(const std::string &text, TorrentMeta *meta) {
  return parse_torrent(reinterpret_cast<const unsigned char *>(text.data()), text.size(), meta);
}

TEST(TorrentFile, NameSizeAndPiecesOfValidFiles) {
  struct Case {
    const char *what;
    std::string text;
    const char *name;
    uint64_t size;
    int32_t files;
    int32_t piece;
  };
  // Sizes are summed over files: 100 + 23 gives 123 in the second row. 8589934592 is 2^33, which a
  // 32-bit size would lose. A missing piece length is accepted and gives 0, and other keys may
  // follow info, as url-list does.
  const Case cases[] = {
      {"single file", "d8:announce3:url4:infod6:lengthi1234e4:name5:a.iso12:piece lengthi16384e6:pieces0:ee", "a.iso",
       1234, 1, 16384},
      {"several files",
       "d4:infod5:filesld6:lengthi100e4:pathl1:aeed6:lengthi23e4:pathl1:beee4:name3:dir12:piece lengthi1ee"
       "8:url-list0:e",
       "dir", 123, 2, 1},
      {"64-bit size", "d4:infod6:lengthi8589934592e4:name1:xee", "x", 8589934592ull, 1, 0},
      {"unknown keys of every kind skipped", "d1:ai-5e1:bl1:xd1:yi1eee4:infod1:zle6:lengthi7e4:name1:n1:qdee1:ci0ee",
       "n", 7, 1, 0},
      {"control bytes in the name replaced", std::string("d4:infod6:lengthi1e4:name3:a\nbee"), "a_b", 1, 1, 0},
  };
  for (const Case &c : cases) {
    TorrentMeta meta;
    ASSERT_TRUE(parse(c.text, &meta)) << c.what;
    EXPECT_STREQ(meta.name, c.name) << c.what;
    EXPECT_EQ(meta.total_size, c.size) << c.what;
    EXPECT_EQ(meta.file_count, c.files) << c.what;
    EXPECT_EQ(meta.piece_size, c.piece) << c.what;
  }
}

TEST(TorrentFile, RefusesWhatIsNotATorrent) {
  // All 40 lists are closed, so the text is well formed and the depth alone is the ground for
  // refusal.
  const std::string deep = std::string(40, 'l') + std::string(40, 'e');
  // The dictionary rows stay close to valid files to single out one rule at a time. The first of
  // them, for example, ends with info closed but the outer dictionary still open.
  const std::string cases[] = {
      "",
      "hello, world\n",
      "d4:infod6:lengthi1e4:name1:xe",                // cut short
      "d4:infod6:lengthi1e4:name1:xeee",              // bytes after the dictionary
      "d4:infod6:lengthi1eee",                        // no name
      "d4:infod4:name1:xee",                          // no size
      "d4:infod4:name0:6:lengthi1eee",                // empty name
      "d4:infod6:lengthi-1e4:name1:xee",              // negative size
      "d4:infod6:lengthi1234567890123456789e4:name1:xee",  // too many digits
      "d4:infod5:filesle4:name1:xee",                 // empty file list
      "d4:infod5:filesld4:pathl1:aeee4:name1:xee",    // a file without length
      "d4:infod6:lengthi1e5:filesld6:lengthi1eee4:name1:xee",  // both forms
      "d4:infod6:lengthi1e4:name99:xee",              // string longer than the file
      "d4:infod6:lengthie4:name1:xee",                // integer without digits
      "d1:a" + deep + "4:infod6:lengthi1e4:name1:xee",  // nesting without end
      "l4:infoe",
  };
  for (const std::string &text : cases) {
    TorrentMeta meta;
    EXPECT_FALSE(parse(text, &meta)) << text;
  }
}

// A simulated daemon for one test, with its clock at 100.0 and, unless `demo` is false, the
// demonstration torrents. The engine calls take no state argument, so sim_engine_use points them
// at this one; commands therefore act on the state the test inspects. Times given to sim_advance
// are on the same clock: 110.0 means ten seconds after the start, not 110 more.
struct Sim {
  std::unique_ptr<SimState> state{new SimState};
  explicit Sim(bool frozen = false, bool demo = true) {
    sim_init(state.get(), 100.0, 1700000000, frozen);
    if (demo) sim_add_demo(state.get(), "/up/");
    sim_engine_use(state.get(), false);
  }
  SimState *operator->() { return state.get(); }
  // Searches by exact name and returns null when there is none. The pointer is into the torrents
  // array, so after a moveup or close it may refer to another torrent; look it up again or keep
  // the identifier.
  SimTorrent *named(const char *name) {
    for (int i = 0; i < state->count; ++i)
      if (strcmp(state->torrents[i].name, name) == 0) return &state->torrents[i];
    return nullptr;
  }
  // The reply through the daemon's front, the status stream as the front
  // writes it.
  std::string command(const std::string &text) {
    // run_command either fills the reply or returns COMMAND_STATUS_STREAM, which leaves the
    // entries to the caller. They are then encoded one by one into their fixed-size form, so both
    // kinds of answer can be compared as one string.
    std::string reply;
    if (run_command(text.data(), text.size(), &reply) == COMMAND_STATUS_STREAM) {
      unsigned char entry[FL_ENTRY_SIZE];
      fl_stat_t stat;
      fl_info_t info;
      for (size_t i = 0; i < engine_torrent_count() && engine_torrent_records(i, &stat, &info); ++i) {
        encode_entry(&stat, &info, entry);
        reply.append(reinterpret_cast<const char *>(entry), sizeof entry);
      }
    }
    return reply;
  }
};

// Names as sim_add_demo gives them. They must match exactly, since the tests use the result of
// named() without a null check.
const char *const debian = "debian-12.5.0-amd64-netinst.iso";
const char *const bunny = "Big Buck Bunny (1080p, 2008).mkv";
const char *const arch = "archlinux-2024.03.01-x86_64.iso";
const char *const tears = "Tears of Steel (4K).mov";
const char *const ubuntu = "ubuntu-22.04.4-live-server-amd64.iso";

TEST(Model, DemonstrationShowsEveryKindOfRow) {
  Sim sim;
  EXPECT_EQ(sim.named(debian)->status, FL_STATUS_DOWNLOAD);
  EXPECT_EQ(sim.named(bunny)->status, FL_STATUS_SEED);
  EXPECT_EQ(sim.named(arch)->status, FL_STATUS_STOPPED);
  EXPECT_EQ(sim.named(tears)->status, FL_STATUS_QUEUED);  // two downloads run at once
  EXPECT_EQ(sim.named(ubuntu)->error, FL_ERROR_TRACKER);
  EXPECT_STREQ(sim.named(arch)->torrent, "/up/archlinux-2024.03.01-x86_64.iso.torrent");
  // Commands address torrents by identifier, so two equal ones would be ambiguous.
  for (int i = 0; i < sim->count; ++i)
    for (int j = i + 1; j < sim->count; ++j) EXPECT_NE(sim_id(&sim->torrents[i]), sim_id(&sim->torrents[j]));
}

TEST(Model, FiguresMoveWithTimeAndADownloadTurnsIntoSeeding) {
  Sim sim;
  SimTorrent *t = sim.named(debian);
  // Copied now because `t` points at the live torrent, which sim_advance changes in place.
  double have = t->have, uploaded = sim.named(bunny)->uploaded;
  double rate = t->rate_download;
  sim_advance(sim.state.get(), 110.0);
  EXPECT_GT(t->have, have);
  EXPECT_GT(sim.named(bunny)->uploaded, uploaded);
  EXPECT_NE(t->rate_download, rate);
  EXPECT_GT(t->peers_total, 0);
  double stopped_have = sim.named(arch)->have;
  EXPECT_EQ(sim.named(arch)->rate_download, 0.0);

  sim_advance(sim.state.get(), 100000.0);  // long enough for everything running
  EXPECT_EQ(t->status, FL_STATUS_SEED);
  // Exact equality holds because the amount stops at the total size however far the clock jumps.
  EXPECT_EQ(t->have, static_cast<double>(t->total_size));
  EXPECT_EQ(sim.named(arch)->have, stopped_have);
  fl_stat_t stat;
  fl_info_t info;
  sim_fill_records(sim.state.get(), t, &stat, &info);
  EXPECT_EQ(stat.progress, 1.0f);
  EXPECT_EQ(stat.left, 0u);
  EXPECT_EQ(stat.rateDownload, 0.0f);
  // With the first downloads done, the queued one has its turn.
  EXPECT_NE(sim.named(tears)->status, FL_STATUS_QUEUED);
}

TEST(Model, StartAndStopPassThroughTheirStatesOverTime) {
  Sim sim;
  uint32_t id = sim_id(sim.named(arch));
  ASSERT_TRUE(sim_start(sim.state.get(), id));
  EXPECT_EQ(sim.named(arch)->status, FL_STATUS_CHECK_WAIT);
  // The extra 0.1 puts the clock just past the end of the waiting phase, and the 0.2 below just
  // past the check.
  sim_advance(sim.state.get(), 100.0 + SIM_CHECK_WAIT_SECONDS + 0.1);
  EXPECT_EQ(sim.named(arch)->status, FL_STATUS_CHECK);
  sim_advance(sim.state.get(), 100.0 + SIM_CHECK_WAIT_SECONDS + SIM_CHECK_SECONDS + 0.2);
  // Two downloads run already, so the started one waits.
  EXPECT_EQ(sim.named(arch)->status, FL_STATUS_QUEUED);

  ASSERT_TRUE(sim_stop(sim.state.get(), sim_id(sim.named(debian))));
  // Stopping is a phase of its own: the rate drops to 0 at once, while the status needs time to
  // settle.
  EXPECT_EQ(sim.named(debian)->status, FL_STATUS_STOPPING);
  EXPECT_EQ(sim.named(debian)->rate_download, 0.0);
  sim_advance(sim.state.get(), 110.0);
  EXPECT_EQ(sim.named(debian)->status, FL_STATUS_STOPPED);
  EXPECT_EQ(sim.named(arch)->status, FL_STATUS_DOWNLOAD);  // the freed slot

  // Starting a torrent in error retries it.
  ASSERT_TRUE(sim_start(sim.state.get(), sim_id(sim.named(ubuntu))));
  EXPECT_EQ(sim.named(ubuntu)->error, 0);
  EXPECT_FALSE(sim_start(sim.state.get(), 12345));
}

TEST(Model, FrozenFiguresStayAndCommandsActAtOnce) {
  Sim sim(true);
  // A copy of the whole struct, not a pointer, so that it keeps the values from before the
  // advance.
  SimTorrent before = *sim.named(debian);
  sim_advance(sim.state.get(), 1000.0);
  EXPECT_EQ(sim.named(debian)->have, before.have);
  EXPECT_EQ(sim.named(debian)->rate_download, before.rate_download);
  sim_stop(sim.state.get(), sim_id(sim.named(debian)));
  // No sim_advance comes in between: a frozen model goes straight to the final state, past the
  // stopping phase.
  EXPECT_EQ(sim.named(debian)->status, FL_STATUS_STOPPED);
  sim_start(sim.state.get(), sim_id(sim.named(bunny)));
  EXPECT_EQ(sim.named(bunny)->status, FL_STATUS_SEED);
  sim_stop(sim.state.get(), sim_id(sim.named(bunny)));
  sim_start(sim.state.get(), sim_id(sim.named(bunny)));
  EXPECT_EQ(sim.named(bunny)->status, FL_STATUS_SEED);
}

TEST(Model, MoveUpAndCloseChangeTheList) {
  Sim sim(true);
  int count = sim->count;
  // Identifiers are kept rather than pointers, because the entries trade places in the array.
  uint32_t second = sim_id(&sim->torrents[1]);
  uint32_t first = sim_id(&sim->torrents[0]);
  ASSERT_TRUE(sim_moveup(sim.state.get(), second));
  EXPECT_EQ(sim_id(&sim->torrents[0]), second);
  EXPECT_EQ(sim_id(&sim->torrents[1]), first);
  ASSERT_TRUE(sim_moveup(sim.state.get(), second));  // already first: stays
  EXPECT_EQ(sim_id(&sim->torrents[0]), second);
  ASSERT_TRUE(sim_close(sim.state.get(), second));
  EXPECT_EQ(sim->count, count - 1);
  EXPECT_EQ(sim_id(&sim->torrents[0]), first);
  EXPECT_EQ(sim_find(sim.state.get(), second), nullptr);
  EXPECT_FALSE(sim_close(sim.state.get(), second));
}

TEST(Model, LimitsCapTheRates) {
  Sim sim;
  sim->settings.download_limit = 100;
  sim->settings.upload_limit = 10;
  // Limits take effect when the model next computes its rates, so the clock has to move first.
  sim_advance(sim.state.get(), 101.0);
  double down = 0, up = 0;
  for (int i = 0; i < sim->count; ++i) {
    down += sim->torrents[i].rate_download;
    up += sim->torrents[i].rate_upload;
  }
  // The limit is for the sum over all torrents, not for each. Checking near equality rather than
  // an upper bound also proves that the running torrents use it up.
  EXPECT_NEAR(down, 100.0, 1e-6);
  EXPECT_NEAR(up, 10.0, 1e-6);
}

TEST(Commands, StatusStreamHoldsOneEntryPerTorrent) {
  Sim sim;
  std::string reply = sim.command("status");
  ASSERT_EQ(reply.size(), static_cast<size_t>(sim->count) * FL_ENTRY_SIZE);
  fl_stat_t stat;
  fl_info_t info;
  // Entries follow the list order, so offset 5 is the sixth demonstration torrent. An entry is the
  // stat part and, FL_STAT_SIZE bytes in, the info part.
  decode_stat(reinterpret_cast<const unsigned char *>(reply.data()) + 5 * FL_ENTRY_SIZE, &stat);
  decode_info(reinterpret_cast<const unsigned char *>(reply.data()) + 5 * FL_ENTRY_SIZE + FL_STAT_SIZE, &info);
  EXPECT_STREQ(info.name, ubuntu);
  EXPECT_EQ(torrent_id(&info), sim_id(sim.named(ubuntu)));
  EXPECT_EQ(stat.error, FL_ERROR_TRACKER);
  EXPECT_STREQ(stat.errorString, "Tracker gave HTTP response code 404 (Not Found)");
  EXPECT_EQ(sim.command("status\n"), sim.command("status"));
}

TEST(Commands, TorrentCommandsByIdentifier) {
  Sim sim(true);
  std::string id = std::to_string(sim_id(sim.named(debian)));
  EXPECT_EQ(sim.command("stop " + id), "ok\n");
  EXPECT_EQ(sim.named(debian)->status, FL_STATUS_STOPPED);
  EXPECT_EQ(sim.command("start " + id), "ok\n");
  EXPECT_EQ(sim.command("moveup " + id), "ok\n");
  EXPECT_NE(sim.command("info " + id).find("name debian-12.5.0-amd64-netinst.iso\n"), std::string::npos);
  EXPECT_EQ(sim.command("scrape " + id).rfind("seeders ", 0), 0u);
  EXPECT_EQ(sim.command("close " + id), "ok\n");
  EXPECT_EQ(sim.named(debian), nullptr);
  EXPECT_EQ(sim.command("stop 1"), "unknown torrent\n");
  // No digits, a letter, a sign, a number beyond 32 bits and a second space: these are refused
  // while parsing, whereas the well-formed 1 above gets as far as the lookup.
  const char *malformed[] = {"stop ", "stop x1", "stop -1", "stop 99999999999", "close  1"};
  for (const char *text : malformed) EXPECT_EQ(sim.command(text), "bad torrent identifier\n") << text;
  EXPECT_EQ(sim.command("start " + id), "unknown torrent\n");
}

TEST(Commands, SettingsRoundTrip) {
  Sim sim;
  EXPECT_EQ(sim.command("getopt"),
            "uploadlimit 200\ndownloadlimit 0\nport 51413\ntorrentactive 2\n"
            "newtorrenturl http://127.0.0.1/feeds/new-torrents.rss\n");
  EXPECT_EQ(sim.command("setopt uploadlimit 5 downloadlimit 6 port 7 torrentactive 8 newtorrenturl http://x/y\n"), "ok\n");
  EXPECT_EQ(sim.command("getopt"), "uploadlimit 5\ndownloadlimit 6\nport 7\ntorrentactive 8\nnewtorrenturl http://x/y\n");
  // Empty values, as the panel sends absent ones, keep the settings.
  EXPECT_EQ(sim.command("setopt uploadlimit  downloadlimit  port 9 torrentactive  newtorrenturl \n"), "ok\n");
  // Just the port has moved, from 7 to 9; two spaces in a row in the command above stand for an
  // empty value.
  EXPECT_EQ(sim.command("getopt"), "uploadlimit 5\ndownloadlimit 6\nport 9\ntorrentactive 8\nnewtorrenturl http://x/y\n");
}

// A file that exists as long as the object. mkstemp replaces the X characters in `path` itself, so
// the array must be writable, and each object gets a name of its own. The checks are EXPECT
// because ASSERT returns from the function, which a constructor does not allow.
struct TempFile {
  char path[64] = "/tmp/fenlowd-sim-test-XXXXXX";
  explicit TempFile(const std::string &content) {
    int fd = mkstemp(path);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
    close(fd);
  }
  ~TempFile() { unlink(path); }
};

TEST(Commands, InitLoadsATorrentFileOnce) {
  // Frozen, so DOWNLOAD can be expected below without advancing the clock; without the
  // demonstration torrents, no other download holds a slot.
  Sim sim(true, false);
  int count = sim->count;
  TempFile file("d4:infod6:lengthi5000e4:name8:new file12:piece lengthi1024eee");
  std::string reply = sim.command(std::string("init ") + file.path);
  ASSERT_EQ(reply.rfind("ok ", 0), 0u) << reply;
  ASSERT_EQ(sim->count, count + 1);
  SimTorrent *t = sim.named("new file");
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(reply, "ok " + std::to_string(sim_id(t)) + "\n");
  EXPECT_EQ(t->total_size, 5000u);
  EXPECT_EQ(t->status, FL_STATUS_DOWNLOAD);
  EXPECT_STREQ(t->torrent, file.path);
  EXPECT_EQ(sim.command(std::string("init ") + file.path), "torrent already loaded\n");
  EXPECT_EQ(sim->count, count + 1);
}

TEST(Commands, InitRefusesWhatItCannotLoad) {
  Sim sim(true);
  int count = sim->count;
  TempFile garbage("this is not bencoded");
  EXPECT_EQ(sim.command(std::string("init ") + garbage.path),
            std::string("not a torrent file: ") + garbage.path + "\n");
  EXPECT_EQ(sim.command("init /nonexistent/file.torrent"), "cannot read /nonexistent/file.torrent\n");
  // A folder can exist and still not be read as a file, so it gets the same answer as a missing
  // path.
  EXPECT_EQ(sim.command("init /tmp"), "cannot read /tmp\n");
  EXPECT_EQ(sim.command("init "), "no torrent file named\n");
  // None of the refusals may leave a half-made entry in the list.
  EXPECT_EQ(sim->count, count);
}

}  // namespace
