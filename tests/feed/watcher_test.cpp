/*
 * Tests the feed watcher against a local HTTP server, with the fixture in the daemon's role. A
 * test writes files into the served folder, starts the watcher, sets a URL and calls
 * take_until_logged, which takes items, reports each as done and returns once enough log lines
 * have come in. Those lines arrive through collect_line into `lines`, guarded by `mutex`, and they
 * pace the tests, since a finished fetch logs one line. items_per_fetch must be set before start,
 * which copies it into the options.
 */
#include "feed.h"

#include "server.h"
#include "support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <poll.h>
#include <vector>

namespace {

// Declared ahead for start(); the body follows the class because it uses its members.
void collect_line(void *context, const std::string &line);

// A watcher on the test server's folder, played by a daemon that adds every
// item it takes.
class Watcher : public testing::Test {
 protected:
  void SetUp() override {
    mkdir_served();
    server_start(&server, served);
  }
  // The watcher goes first, since its log callback writes to members of this fixture. The pointer
  // may be null here, as after a test that stopped the watcher itself.
  void TearDown() override {
    feed_watcher_stop(watcher);
    server_stop(&server);
  }

  void mkdir_served() { write_file(served + "/.keep", ""); }

  // The default hour keeps a second fetch from happening within a test; tests that wait for
  // repeated fetches pass 1.
  void start(unsigned interval = 3600) {
    FeedOptions options;
    options.seen_path = dir / "feed-taken";
    options.interval_seconds = interval;
    options.items_per_fetch = items_per_fetch;
    options.limits.connect_timeout_seconds = 5;
    // Below the 20 seconds take_until_logged waits, so a timeout is logged before the test gives
    // up.
    options.limits.total_timeout_seconds = 5;
    options.limits.size_ceiling = 4096;
    options.log = collect_line;
    options.log_context = this;
    std::string error;
    watcher = feed_watcher_start(&options, &error);
    ASSERT_NE(watcher, nullptr) << error;
  }

  // The new watcher knows earlier items from the file at seen_path. `lines` is kept, so log counts
  // carry on across the restart.
  void restart() {
    feed_watcher_stop(watcher);
    watcher = nullptr;
    start();
  }

  // Plays the daemon's loop until the watcher has logged `count` lines in
  // all; answers the links of the items taken meanwhile.
  std::vector<std::string> take_until_logged(size_t count) {
    std::vector<std::string> taken;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (logged() < count && std::chrono::steady_clock::now() < deadline) {
      pollfd ready{feed_watcher_fd(watcher), POLLIN, 0};
      // The short timeout lets the loop notice a log line that comes without an item to take.
      poll(&ready, 1, 50);
      FeedItem item;
      while (feed_watcher_take(watcher, &item)) {
        taken.push_back(item.link);
        EXPECT_EQ(item.is_magnet, item.link.rfind("magnet:", 0) == 0);
        if (!item.is_magnet) {
          EXPECT_EQ(item.torrent.view(), read_file(served + "/" + item.link.substr(item.link.rfind('/') + 1)));
        }
        feed_watcher_done(watcher, &item, true, "ok\n");
      }
    }
    EXPECT_EQ(logged(), count) << "the watcher logged too little in time";
    return taken;
  }

  size_t logged() {
    std::lock_guard<std::mutex> lock(mutex);
    return lines.size();
  }
  std::string line(size_t i) {
    std::lock_guard<std::mutex> lock(mutex);
    // An index not logged yet gives an empty string, so a comparison fails rather than reading
    // past the end.
    return i < lines.size() ? lines[i] : "";
  }

  // Links go into the XML as they are, so callers must escape ampersands themselves.
  void write_feed(const std::vector<std::string> &links) {
    std::string items;
    for (const auto &link : links) items += "<item><link>" + link + "</link></item>";
    write_file(served + "/feed.xml", "<rss><channel>" + items + "</channel></rss>");
  }
  std::string url(const std::string &path) { return server_url(&server, path); }

  // Must stay above `served`, whose initialiser uses it; members are built in declaration order.
  TempDir dir;
  std::string served = dir / "served";
  TestServer server;
  FeedWatcher *watcher = nullptr;
  unsigned items_per_fetch = 50;
  std::mutex mutex;
  std::vector<std::string> lines;
  friend void collect_line(void *, const std::string &);
};

void collect_line(void *context, const std::string &line) {
  auto *test = static_cast<Watcher *>(context);
  std::lock_guard<std::mutex> lock(test->mutex);
  test->lines.push_back(line);
}

TEST_F(Watcher, TakesEachItemOnceEverAndPicksUpNewOnes) {
  write_file(served + "/a.torrent", "d1:ai1ee");
  write_file(served + "/b.torrent", "d1:bi1ee");
  write_file(served + "/c.torrent", "d1:ci1ee");
  write_file(served + "/page.html", "<html></html>");
  // 5002 bytes, above the ceiling of 4096 set in start().
  write_file(served + "/huge.torrent", "d" + std::string(5000, 'x') + "e");
  const std::string magnet = "magnet:?xt=urn:btih:c12fe1c06bba254a9dc9f519b335aa7c1367a88a";
  // Seven links, six distinct: a.torrent is listed twice and must be taken once.
  write_feed({url("a.torrent"), url("b.torrent"), url("a.torrent"), magnet + "&amp;dn=x", url("page.html"),
              url("huge.torrent"), url("gone.torrent")});
  start(1);
  feed_watcher_set_url(watcher, url("feed.xml").c_str());

  EXPECT_EQ(take_until_logged(1), (std::vector<std::string>{url("a.torrent"), url("b.torrent"), magnet + "&dn=x"}));
  EXPECT_EQ(line(0), "feed " + url("feed.xml") + ": added 3 (" + url("a.torrent") + ", " + url("b.torrent") + ", " +
                         magnet + "&dn=x); refused 2 (" + url("page.html") + ": not a torrent file, " +
                         url("huge.torrent") + ": larger than 4096 bytes); failed 1 (" + url("gone.torrent") +
                         ": The requested URL returned error: 404)");

  // The next fetch takes nothing, and tries again only what failed.
  EXPECT_EQ(take_until_logged(2), std::vector<std::string>{});
  // The two refused links are gone from the log because a refusal is remembered like a taken item,
  // while a failure is not.
  EXPECT_EQ(line(1), "feed " + url("feed.xml") + ": failed 1 (" + url("gone.torrent") +
                         ": The requested URL returned error: 404)");

  // The same torrent under other trackers is the same item; a new one is added.
  write_feed({magnet + "&amp;tr=http://t/", url("a.torrent"), url("c.torrent")});
  EXPECT_EQ(take_until_logged(3), std::vector<std::string>{url("c.torrent")});

  restart();
  feed_watcher_set_url(watcher, url("feed.xml").c_str());
  EXPECT_EQ(take_until_logged(4), std::vector<std::string>{});
  EXPECT_EQ(line(3), "feed " + url("feed.xml") + ": nothing new");
  std::string requests = server_requests(&server);
  // Four feed fetches, one per log line; then a, b, page, huge and gone; gone once more; and c.
  // Magnets need no download, and the restart asks for no item again.
  EXPECT_EQ(std::count(requests.begin(), requests.end(), '\n'), 4 + 5 + 1 + 1);  // feeds, first, 404 again, c
}

TEST_F(Watcher, TakesALongFeedInSteps) {
  items_per_fetch = 2;
  std::vector<std::string> links;
  for (int i = 0; i < 5; ++i) links.push_back("magnet:?xt=urn:btmh:" + std::to_string(i));
  write_feed(links);
  start(1);
  feed_watcher_set_url(watcher, url("feed.xml").c_str());
  // Five links at two a fetch come out as 2, 2 and 1, so the first log line counts 3 left.
  EXPECT_EQ(take_until_logged(1), (std::vector<std::string>{links[0], links[1]}));
  EXPECT_NE(line(0).find("; 3 more new items left for the next fetch"), std::string::npos) << line(0);
  EXPECT_EQ(take_until_logged(2), (std::vector<std::string>{links[2], links[3]}));
  EXPECT_EQ(take_until_logged(3), (std::vector<std::string>{links[4]}));
}

TEST_F(Watcher, ASingleTorrentIsTakenOncePerContent) {
  write_file(served + "/latest.torrent", "d1:ai1ee");
  start(1);
  feed_watcher_set_url(watcher, url("latest.torrent").c_str());
  EXPECT_EQ(take_until_logged(1), std::vector<std::string>{url("latest.torrent")});
  EXPECT_EQ(take_until_logged(2), std::vector<std::string>{});
  // One digit changes under the same link: for a direct torrent URL the content decides what is
  // new, not the link.
  write_file(served + "/latest.torrent", "d1:ai2ee");
  EXPECT_EQ(take_until_logged(3), std::vector<std::string>{url("latest.torrent")});
}

TEST_F(Watcher, AFailedFetchChangesNothingAndSaysWhy) {
  write_file(served + "/page.html", "<html><body>no feed</body></html>");
  // Created empty so that the last check can tell that no failed fetch wrote a key.
  write_file(dir / "feed-taken", "");
  const struct {
    std::string url;
    std::string log;
  } cases[] = {
      {url("page.html"), "not a feed: an XML document that is neither RSS nor Atom; nothing changed"},
      {url("endless"), "fetch failed: larger than 4096 bytes; nothing changed"},
      {url("loop"), "fetch failed: Maximum (5) redirects followed; nothing changed"},
      {url("silent"), "fetch failed: timed out; nothing changed"},
      {"ftp://127.0.0.1/feed.xml", "not an http or https URL, not watched"},
  };
  start();
  for (size_t i = 0; i < std::size(cases); ++i) {
    feed_watcher_set_url(watcher, cases[i].url.c_str());
    EXPECT_EQ(take_until_logged(i + 1), std::vector<std::string>{});
    EXPECT_EQ(line(i), "feed " + cases[i].url + ": " + cases[i].log);
  }
  EXPECT_EQ(read_file(dir / "feed-taken"), "");
}

TEST_F(Watcher, ANewUrlAbandonsASlowFetchAndStopEndsOne) {
  write_feed({"magnet:?xt=urn:btmh:1", url("silent")});
  start();
  feed_watcher_set_url(watcher, url("silent").c_str());
  feed_watcher_set_url(watcher, url("feed.xml").c_str());  // abandons the first fetch, which says nothing
  // The magnet is handed over; the second item's download then hangs.
  FeedItem item;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!feed_watcher_take(watcher, &item) && std::chrono::steady_clock::now() < deadline) {
    pollfd ready{feed_watcher_fd(watcher), POLLIN, 0};
    poll(&ready, 1, 50);
  }
  ASSERT_EQ(item.link, "magnet:?xt=urn:btmh:1");
  feed_watcher_done(watcher, &item, true, "ok\n");
  feed_watcher_set_url(watcher, "");  // stops watching
  EXPECT_EQ(take_until_logged(1), std::vector<std::string>{});
  // The item finished before the fetch was abandoned is still reported.
  EXPECT_EQ(line(0), "feed " + url("feed.xml") + ": added 1 (magnet:?xt=urn:btmh:1); the rest abandoned");
  feed_watcher_set_url(watcher, url("silent").c_str());
  feed_watcher_stop(watcher);  // returns although the server never answers
  // TearDown stops `watcher` again, so the pointer must not be left dangling.
  watcher = nullptr;
  // Still the one line from before: a fetch ended by stop logs nothing.
  EXPECT_EQ(logged(), 1u);
}

}  // namespace
