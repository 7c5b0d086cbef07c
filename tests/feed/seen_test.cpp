/*
 * Drives the store of taken keys through open, add, touch, contains and close, then compares the
 * text left in its file. Each test works in its own TempDir and closes the store before reading
 * the file. Where max_keys is set, two bounds matter: adding keeps the set within max_keys, while
 * the file may hold up to twice as many lines before it is cut.
 */
#include "seen.h"

#include "support.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

TEST(SeenStore, RemembersKeysAcrossReopeningAndWritesEachOnce) {
  TempDir dir;
  std::string path = dir / "feed-taken", error;
  SeenStore store;
  ASSERT_TRUE(seen_open(&store, path, &error)) << error;
  EXPECT_FALSE(seen_contains(&store, "http://h/a"));
  ASSERT_TRUE(seen_add(&store, "http://h/a", &error));
  ASSERT_TRUE(seen_add(&store, "btih:00", &error));
  // Adding a known key again succeeds but writes nothing, so the file below has two lines after
  // three adds.
  ASSERT_TRUE(seen_add(&store, "http://h/a", &error));
  seen_close(&store);
  EXPECT_EQ(read_file(path), "http://h/a\nbtih:00\n");

  SeenStore again;
  ASSERT_TRUE(seen_open(&again, path, &error)) << error;
  EXPECT_TRUE(seen_contains(&again, "http://h/a"));
  EXPECT_TRUE(seen_contains(&again, "btih:00"));
  EXPECT_FALSE(seen_contains(&again, "http://h/b"));
  seen_close(&again);
}

TEST(SeenStore, DistrustsALineCutByACrash) {
  TempDir dir;
  std::string path = dir / "feed-taken", error;
  write_file(path, "http://h/a\nhttp://h/b");
  SeenStore store;
  ASSERT_TRUE(seen_open(&store, path, &error)) << error;
  EXPECT_TRUE(seen_contains(&store, "http://h/a"));
  EXPECT_FALSE(seen_contains(&store, "http://h/b"));
  ASSERT_TRUE(seen_add(&store, "http://h/c", &error));
  seen_close(&store);
  EXPECT_EQ(read_file(path), "http://h/a\nhttp://h/b\nhttp://h/c\n");
}

TEST(SeenStore, RefusesWhatItCannotKeep) {
  TempDir dir;
  std::string error;
  SeenStore store;
  EXPECT_FALSE(seen_open(&store, dir / "missing/feed-taken", &error));
  EXPECT_NE(error.find("missing/feed-taken"), std::string::npos) << error;
  ASSERT_TRUE(seen_open(&store, dir / "feed-taken", &error));
  // Keys are stored one per line, so a key holding a newline would come back as two, and an empty
  // one as a blank line.
  EXPECT_FALSE(seen_add(&store, "a\nb", &error));
  EXPECT_FALSE(seen_add(&store, "", &error));
  seen_close(&store);
  EXPECT_EQ(read_file(dir / "feed-taken"), "");
}

TEST(SeenStore, KeepsTheMostRecentKeysInABoundedFile) {
  // A feed that offers new items on every fetch while still listing an old
  // one: the old one stays known, the file and the set stay bounded.
  TempDir dir;
  std::string path = dir / "feed-taken", error;
  SeenStore store;
  // Set before opening, because opening already cuts the file by this figure.
  store.max_keys = 4;
  ASSERT_TRUE(seen_open(&store, path, &error)) << error;
  ASSERT_TRUE(seen_add(&store, "listed", &error));
  for (int i = 0; i < 40; ++i) {
    // Touching makes the key the most recent, so the add that follows drops an old newN instead.
    // After the last round the four are new37, new38, listed and new39.
    EXPECT_TRUE(seen_touch(&store, "listed"));
    ASSERT_TRUE(seen_add(&store, "new" + std::to_string(i), &error)) << error;
    EXPECT_LE(store.order.size(), 4u);
    EXPECT_LE(store.file_lines, 8u);
  }
  EXPECT_TRUE(seen_contains(&store, "listed"));
  EXPECT_TRUE(seen_contains(&store, "new39"));
  EXPECT_FALSE(seen_contains(&store, "new36"));
  EXPECT_FALSE(seen_touch(&store, "new0"));
  seen_close(&store);
  std::string text = read_file(path);
  EXPECT_LE(std::count(text.begin(), text.end(), '\n'), 8);

  // After a restart the first fetch touches what it lists before taking
  // anything new: "listed" survives although it was last written long ago.
  SeenStore again;
  again.max_keys = 4;
  ASSERT_TRUE(seen_open(&again, path, &error)) << error;
  EXPECT_TRUE(seen_touch(&again, "listed"));
  for (int i = 40; i < 43; ++i) ASSERT_TRUE(seen_add(&again, "new" + std::to_string(i), &error));
  EXPECT_TRUE(seen_contains(&again, "listed"));
  // The touched key and the three new ones fill the four places.
  EXPECT_FALSE(seen_contains(&again, "new39"));
  seen_close(&again);
}

TEST(SeenStore, AnOversizedFileIsCutToTheMostRecentKeysOnOpening) {
  TempDir dir;
  std::string path = dir / "feed-taken", error;
  std::string text;
  for (int i = 0; i < 100; ++i) text += "k" + std::to_string(i) + "\n";
  write_file(path, text);
  SeenStore store;
  store.max_keys = 10;
  ASSERT_TRUE(seen_open(&store, path, &error)) << error;
  EXPECT_TRUE(seen_contains(&store, "k99"));
  // Opening keeps twice max_keys lines: 2 * 10 of the 100 leaves k80 to k99.
  EXPECT_TRUE(seen_contains(&store, "k80"));
  EXPECT_FALSE(seen_contains(&store, "k79"));
  seen_close(&store);
  EXPECT_EQ(read_file(path), text.substr(text.find("k80\n")));
}

}  // namespace
