// The daemon's front without a real engine: which bytes count as a command,
// which engine call each turns into, and how settings lines apply.
#include "commands.h"
#include "fake_engine.h"
#include "server.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::string run(const std::string &bytes, CommandResult expected = COMMAND_REPLIED) {
  std::string reply;
  EXPECT_EQ(run_command(bytes.data(), bytes.size(), &reply), expected) << bytes;
  return reply;
}

TEST(Front, WhenTheBytesReceivedAreEnoughToAct) {
  struct Case {
    std::string bytes;
    CommandReadiness readiness;
  };
  const Case cases[] = {
      {"status", COMMAND_READY},
      {"getopt", COMMAND_READY},
      {"stop 12", COMMAND_WAIT_BRIEFLY},  // "stop 1234" may be on its way
      {"rech", COMMAND_WAIT_BRIEFLY},
      {"recheck 3", COMMAND_WAIT_BRIEFLY},
      {"init /var/tmp/upload/a b.torrent", COMMAND_WAIT_BRIEFLY},
      {"stop 12\n", COMMAND_READY},
      {"statusx", COMMAND_READY},
      {"hello", COMMAND_READY},  // no command starts like this: answered at once
      {" satus", COMMAND_READY},
      {"x" + std::string(5000, 'x'), COMMAND_READY},
      {"sta", COMMAND_WAIT_BRIEFLY},
      {"stop", COMMAND_WAIT_BRIEFLY},
      {"stop ", COMMAND_WAIT_BRIEFLY},  // the panel's command for an absent id
      {"get", COMMAND_WAIT_BRIEFLY},
      {"", COMMAND_WAIT_BRIEFLY},
      {"setopt uploadlimit 1 port 2", COMMAND_WAIT_FOR_LINE},
      {"setopt uploadlimit 1\n", COMMAND_READY},
      {"stop\n", COMMAND_READY},
      {"fetch https://example.org/a", COMMAND_WAIT_BRIEFLY},
      {"fetched 1", COMMAND_WAIT_BRIEFLY},
  };
  for (const Case &c : cases) {
    // In a block of exactly its size, so that the sanitizer sees any read
    // past the bytes received.
    std::unique_ptr<char[]> bytes(new char[c.bytes.size() + (c.bytes.empty() ? 1 : 0)]);
    memcpy(bytes.get(), c.bytes.data(), c.bytes.size());
    EXPECT_EQ(command_readiness(bytes.get(), c.bytes.size()), c.readiness) << c.bytes;
  }
}

TEST(Front, CommandsReachTheEngineOrGetAShortError) {
  struct Case {
    std::string bytes;
    const char *calls;
    const char *reply;
  };
  const Case cases[] = {
      {"start 12", "start 12;", "ok\n"},
      {"stop 0", "stop 0;", "ok\n"},
      {"close 4294967295", "close 4294967295;", "ok\n"},
      {"moveup 0000000007", "moveup 7;", "ok\n"},
      {"scrape 5\n", "scrape 5;", "ok\n"},
      {"recheck 17", "recheck 17;", "ok\n"},
      {"recheck x", "", "bad torrent identifier\n"},
      {"start 5\r\n", "start 5;", "ok\n"},
      {"info 9", "info;", "done\n"},  // an engine that answered nothing: still one line
      {"init /up/a b.torrent", "init [/up/a b.torrent];", "ok\n"},
      {"init magnet:?xt=urn:btih:00", "init [magnet:?xt=urn:btih:00];", "ok\n"},
      {"init /up/x\nstatus", "init [/up/x];", "ok\n"},  // one command per connection
      {"init ", "", "no torrent file named\n"},
      {"initstopped /up/a b.torrent", "initstopped [/up/a b.torrent];", "ok\nid 7\n"},
      {"initstopped ", "", "no torrent file named\n"},
      {"initstopped /up/a\tb", "", "unknown command\n"},
      {"stop ", "", "bad torrent identifier\n"},
      {"stop 4294967296", "", "bad torrent identifier\n"},
      {"stop 12345678901", "", "bad torrent identifier\n"},
      {"stop -1", "", "bad torrent identifier\n"},
      {"stop +1", "", "bad torrent identifier\n"},
      {"stop 1 2", "", "bad torrent identifier\n"},
      {"stop  1", "", "bad torrent identifier\n"},
      {"", "", "unknown command\n"},
      {"hello", "", "unknown command\n"},
      {"stop", "", "unknown command\n"},
      {"STOP 1", "", "unknown command\n"},
      {"statusx", "", "unknown command\n"},
      {"status now", "", "unknown command\n"},
      {"stop\t1", "", "unknown command\n"},
      {"init /up/a\tb", "", "unknown command\n"},
      {std::string("init /up/a\0b", 12), "", "unknown command\n"},
      {std::string("status\0", 7), "", "unknown command\n"},
      {"getopt\r", "", "unknown command\n"},
      // A daemon without the feed watcher's fetcher (fenlowd-sim, the device
      // build without libcurl) says why it fetches nothing.
      {"fetch https://example.org/a.torrent", "",
       "refused: this fenlowd was built without the feed watcher and fetches no URL; send the torrent file itself\n"},
      {"fetched 3", "", "unknown fetch 3\n"},
      {"fetched x", "", "bad fetch ticket\n"},
  };
  for (const Case &c : cases) {
    fake_reset();
    EXPECT_EQ(run(c.bytes), c.reply) << c.bytes;
    EXPECT_EQ(fake_calls, c.calls) << c.bytes;
  }
}

TEST(Front, StatusAndGetopt) {
  fake_reset();
  EXPECT_EQ(run("status", COMMAND_STATUS_STREAM), "");
  EXPECT_EQ(run("status\n", COMMAND_STATUS_STREAM), "");
  const std::string settings = "uploadlimit 100\ndownloadlimit 0\nport 6881\ntorrentactive 3\nnewtorrenturl http://feed/x\n";
  EXPECT_EQ(run("getopt"), settings);
  EXPECT_EQ(run("getopt\n"), settings);
  EXPECT_EQ(fake_calls, "");
}

// The widest settings still fit the panel's single read of 1023 bytes.
TEST(Front, WidestGetoptAnswerFitsThePanelsRead) {
  DaemonSettings s{};
  s.upload_limit = s.download_limit = s.port = s.torrent_active = 4294967295u;
  memset(s.new_torrent_url, 'u', SETTINGS_URL_MAX);
  std::string text;
  settings_text(&s, &text);
  EXPECT_LE(text.size(), 1023u);
}

TEST(Settings, LinesApplyTheirValidValues) {
  struct Case {
    const char *what;
    std::string line;
    bool changed;
    uint32_t upload, download, port, active;
    const char *url;
  };
  // From upload 100, download 0, port 6881, active 3, URL http://feed/x.
  const Case cases[] = {
      {"all five", "uploadlimit 5 downloadlimit 6 port 7 torrentactive 8 newtorrenturl http://y/z", true, 5, 6, 7, 8,
       "http://y/z"},
      {"empty values keep", "uploadlimit  downloadlimit  port  torrentactive  newtorrenturl ", false, 100, 0, 6881, 3,
       "http://feed/x"},
      {"only the port", "uploadlimit  downloadlimit  port 51413 torrentactive  newtorrenturl ", true, 100, 0, 51413, 3,
       "http://feed/x"},
      {"the same values change nothing", "uploadlimit 100 port 6881 newtorrenturl http://feed/x", false, 100, 0, 6881,
       3, "http://feed/x"},
      {"an invalid value is ignored, the others apply", "uploadlimit x1 downloadlimit 7 port 70000 torrentactive 0",
       true, 100, 7, 6881, 3, "http://feed/x"},
      {"limit 0 is no limit", "uploadlimit 0", true, 0, 0, 6881, 3, "http://feed/x"},
      {"limits at and over their maximum", "uploadlimit 1048576 downloadlimit 1048577", true, 1048576, 0, 6881, 3,
       "http://feed/x"},
      {"port bounds", "port 0", false, 100, 0, 6881, 3, "http://feed/x"},
      {"port 65535", "port 65535", true, 100, 0, 65535, 3, "http://feed/x"},
      {"torrentactive bounds", "torrentactive 1001", false, 100, 0, 6881, 3, "http://feed/x"},
      {"leading zeros", "torrentactive 0010", true, 100, 0, 6881, 10, "http://feed/x"},
      {"more than ten digits", "uploadlimit 00000000001", false, 100, 0, 6881, 3, "http://feed/x"},
      {"signs and spaces are not numbers", "uploadlimit +5 downloadlimit -5", false, 100, 0, 6881, 3,
       "http://feed/x"},
      {"unknown names are skipped with their value", "colour 3 port 7", true, 100, 0, 7, 3, "http://feed/x"},
      {"a name without a value", "port", false, 100, 0, 6881, 3, "http://feed/x"},
      {"names are case-sensitive", "PORT 7", false, 100, 0, 6881, 3, "http://feed/x"},
      {"the last of a name twice wins", "port 7 port 8", true, 100, 0, 8, 3, "http://feed/x"},
      {"URL with a control byte", "newtorrenturl http://a\x7f", false, 100, 0, 6881, 3, "http://feed/x"},
      {"URL at its longest", "newtorrenturl " + std::string(SETTINGS_URL_MAX, 'u'), true, 100, 0, 6881, 3, nullptr},
      {"URL too long", "newtorrenturl " + std::string(SETTINGS_URL_MAX + 1, 'u'), false, 100, 0, 6881, 3,
       "http://feed/x"},
      {"empty line", "", false, 100, 0, 6881, 3, "http://feed/x"},
  };
  for (const Case &c : cases) {
    fake_reset();
    DaemonSettings s = fake_settings;
    EXPECT_EQ(settings_apply_line(&s, c.line.data(), c.line.size()), c.changed) << c.what;
    EXPECT_EQ(s.upload_limit, c.upload) << c.what;
    EXPECT_EQ(s.download_limit, c.download) << c.what;
    EXPECT_EQ(s.port, c.port) << c.what;
    EXPECT_EQ(s.torrent_active, c.active) << c.what;
    EXPECT_STREQ(s.new_torrent_url, c.url ? c.url : std::string(SETTINGS_URL_MAX, 'u').c_str()) << c.what;
  }
}

TEST(Settings, SetoptReachesTheEngineOnlyWhenSomethingChanged) {
  fake_reset();
  EXPECT_EQ(run("setopt uploadlimit 5 downloadlimit  port  torrentactive  newtorrenturl \n"), "ok\n");
  EXPECT_EQ(fake_calls, "apply;");
  EXPECT_EQ(fake_settings.upload_limit, 5u);
  fake_calls.clear();
  EXPECT_EQ(run("setopt uploadlimit 5 downloadlimit  port  torrentactive  newtorrenturl \n"), "no change\n");
  EXPECT_EQ(run("setopt port x\n"), "no change; refused: port\n");
  EXPECT_EQ(run("setopt port 0 torrentactive 5000 uploadlimit 7\n"), "ok; refused: port, torrentactive\n");
  // A name is named back once, and only a setting's own name: the answer stays short.
  EXPECT_EQ(run("setopt port x port y bogus 1 portx 2 port z\n"), "no change; refused: port\n");
  EXPECT_EQ(fake_calls, "apply;");
  EXPECT_EQ(run("setopt newtorrenturl -\n"), "ok\n");  // "-" clears the URL
  EXPECT_STREQ(fake_settings.new_torrent_url, "");
}

double fake_now = 0;

// What a change answered is handed out once, by the next "summary" or
// "details", and only while it is fresh; "info" and "details" hold nothing.
TEST(Front, TheLastChangeIsHandedOutOnce) {
  fake_reset();
  notice_clock_for_tests([] { return fake_now; });
  fake_now = 100;
  run("summary");  // whatever earlier cases left
  // The settings, then the pair of speed limits in force and slow mode.
  EXPECT_EQ(run("summary"), "uploadlimit\t100\ndownloadlimit\t0\ntorrentactive\t3\nnewtorrenturl\thttp://feed/x\n"
                            "now\tnormal\t100\t0\t0\naltnow\toff\n");
  fake_extra.alt_now = true;
  EXPECT_NE(run("summary").find("\naltnow\ton\n"), std::string::npos);
  fake_extra.alt_now = false;
  run("stop 3");
  run("info 3");
  EXPECT_EQ(run("summary").substr(0, 15), "notice\tstop\tok\n");
  EXPECT_EQ(run("summary").find("notice"), std::string::npos);
  run("purge 4");
  EXPECT_EQ(run("details 4"), "ok\nnotice\tpurge\tok\n");
  EXPECT_EQ(run("details 4"), "ok\n");
  run("orphandel a b");
  fake_now += NOTICE_SECONDS + 1;
  EXPECT_EQ(run("summary").find("notice"), std::string::npos);
  EXPECT_EQ(fake_calls, "stop 3;info;purge 4;details 4;details 4;orphandel [a b];");
  EXPECT_EQ(run("orphans"), "orphan\t5\tleft over\n");
  notice_clock_for_tests(nullptr);
}

TEST(Front, DetailLinesKeepOneFieldPerTab) {
  std::string reply;
  detail_line(&reply, {"file", "12", "a\tb\nc\x7f"});
  EXPECT_EQ(reply, "file\t12\ta b c \n");
}

// A line that lost its end on the way (the panel cuts at 1023 bytes, the
// connection ended before the line feed): its last value may be cut too,
// so it is left out; the values before it apply.
TEST(Settings, CutSetoptLineDropsItsLastValue) {
  struct Case {
    std::string bytes;
    uint32_t port;
    const char *url;
  };
  const Case cases[] = {
      {"setopt port 7 newtorrenturl http://cut", 7, "http://feed/x"},
      {"setopt port 7 newtorrenturl http://whole\n", 7, "http://whole"},
      {"setopt port 12", 6881, "http://feed/x"},
      {"setopt port 7 torrentactive ", 7, "http://feed/x"},
  };
  for (const Case &c : cases) {
    fake_reset();
    run(c.bytes);
    EXPECT_EQ(fake_settings.port, c.port) << c.bytes;
    EXPECT_STREQ(fake_settings.new_torrent_url, c.url) << c.bytes;
  }
}

struct Watched {
  int fd;
  int calls;
};

void on_watched_ready(void *context) {
  Watched *watched = static_cast<Watched *>(context);
  char byte;
  if (read(watched->fd, &byte, 1) == 1) ++watched->calls;
  serve_stop();
}

// The loop hands a registered descriptor to its callback, ticks the engine,
// and ends when asked; the socket it served is 0660 and goes away after.
TEST(Loop, WatchedDescriptorTickAndStop) {
  fake_reset();
  char folder[] = "/tmp/fenlowd-front-XXXXXX";
  ASSERT_NE(mkdtemp(folder), nullptr);
  std::string path = std::string(folder) + "/fenlowd";
  int listener = open_daemon_socket(path.c_str(), nullptr, "test");
  ASSERT_GE(listener, 0);
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0660u);
  EXPECT_LT(open_daemon_socket(path.c_str(), nullptr, "test"), 0);  // this one is alive

  int pipe_ends[2];
  ASSERT_EQ(pipe(pipe_ends), 0);
  Watched watched{pipe_ends[0], 0};
  serve_watch(pipe_ends[0], on_watched_ready, &watched);
  ASSERT_EQ(write(pipe_ends[1], "x", 1), 1);
  EXPECT_EQ(serve(listener, "test"), 0);
  EXPECT_EQ(watched.calls, 1);
  EXPECT_GE(fake_ticks, 1);

  close_daemon_socket(listener, path.c_str());
  EXPECT_NE(access(path.c_str(), F_OK), 0);
  close(pipe_ends[0]);
  close(pipe_ends[1]);
  rmdir(folder);
}

}  // namespace
