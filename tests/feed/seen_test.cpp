#include "seen.h"

#include "support.h"

#include <gtest/gtest.h>

namespace {

TEST(SeenStore, RemembersKeysAcrossReopeningAndWritesEachOnce) {
  TempDir dir;
  std::string path = dir / "feed-taken", error;
  SeenStore store;
  ASSERT_TRUE(seen_open(&store, path, &error)) << error;
  EXPECT_FALSE(seen_contains(&store, "http://h/a"));
  ASSERT_TRUE(seen_add(&store, "http://h/a", &error));
  ASSERT_TRUE(seen_add(&store, "btih:00", &error));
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
  EXPECT_FALSE(seen_add(&store, "a\nb", &error));
  EXPECT_FALSE(seen_add(&store, "", &error));
  seen_close(&store);
  EXPECT_EQ(read_file(dir / "feed-taken"), "");
}

}  // namespace
