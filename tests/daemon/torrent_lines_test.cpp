// "torrents" and "labels": the lines remote-control clients are served from.
#include "commands.h"
#include "fake_engine.h"
#include "torrent_lines.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <unistd.h>

namespace {

std::string run(const std::string &bytes) {
  std::string reply;
  EXPECT_EQ(run_command(bytes.data(), bytes.size(), &reply), COMMAND_REPLIED) << bytes;
  return reply;
}

std::string session_line(const std::string &reply) { return reply.substr(0, reply.find('\n') + 1); }

TEST(TorrentLines, NameTheRunThenHandOverToTheEngine) {
  fake_reset();
  EXPECT_EQ(command_readiness("torrents", 8), COMMAND_READY);
  std::string first = run("torrents");
  // "session", 32 hexadecimal digits, the start's wall-clock second.
  ASSERT_EQ(first.compare(0, 8, "session\t"), 0) << first;
  std::string line = session_line(first);
  ASSERT_EQ(line.size(), 8 + 32 + 1 + line.substr(41).size());
  EXPECT_EQ(line.substr(8, 32).find_first_not_of("0123456789abcdef"), std::string::npos) << line;
  EXPECT_EQ(line[40], '\t');
  long long started = atoll(line.c_str() + 41);
  EXPECT_GT(started, 1600000000);
  EXPECT_LE(started, static_cast<long long>(time(nullptr)));
  EXPECT_EQ(first.substr(line.size()), "torrent\t7\n");
  EXPECT_EQ(fake_calls, "torrents;");
  // The same run of the daemon keeps its token.
  EXPECT_EQ(session_line(run("torrents\n")), line);
}

TEST(TorrentLines, LabelsAreKeptPerHeldTorrentAndSurviveARestart) {
  fake_reset();
  fake_torrents = 2;  // identifiers 0 and 1
  char folder[] = "/tmp/fenlow-labels-XXXXXX";
  ASSERT_NE(mkdtemp(folder), nullptr);
  torrent_labels_open(folder);

  struct Case {
    const char *command;
    const char *reply;
  };
  const Case cases[] = {
      {"labels 1 films,to watch", "ok\n"},
      {"labels 0 linux", "ok\n"},
      {"labels 9 x", "no torrent with the identifier 9\n"},
      {"labels x y", "bad torrent identifier\n"},
      {"labels  y", "bad torrent identifier\n"},
      {"labels 1 a\tb", "unknown command\n"},  // no control character reaches a label
  };
  for (const Case &c : cases) EXPECT_EQ(run(c.command), c.reply) << c.command;
  EXPECT_EQ(torrent_labels(1), "films,to watch");
  EXPECT_EQ(run("labels 1 " + std::string(600, 'x')).rfind("refused", 0), 0u);
  EXPECT_EQ(torrent_labels(1), "films,to watch");

  EXPECT_EQ(run("labels 0"), "ok\n");  // none: the torrent's entry goes
  EXPECT_EQ(torrent_labels(0), "");

  torrent_labels_open(folder);  // a restart reads them back
  EXPECT_EQ(torrent_labels(1), "films,to watch");
  EXPECT_EQ(torrent_labels(0), "");

  // A file someone else wrote: only well-formed lines of held ids count.
  std::string path = std::string(folder) + "/labels";
  std::ofstream(path) << "1 fine\n2x bad\n\n0 \x01oops\n99999999999 big\n0 cut";
  torrent_labels_open(folder);
  EXPECT_EQ(torrent_labels(1), "fine");
  EXPECT_EQ(torrent_labels(0), "");
  unlink(path.c_str());
  rmdir(folder);
  torrent_labels_open("");
}

}  // namespace
