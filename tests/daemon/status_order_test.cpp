// The status stream in the order a client asks for.
#include "commands.h"
#include "fake_engine.h"
#include "status_order.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(StatusOrder, OnlyAKnownKeyAndDirectionMakeAStream) {
  const struct {
    const char *line;
    bool stream;
  } cases[] = {
      {"status name asc", true},   {"status added desc", true}, {"status ratio desc\n", true},
      {"status name", false},      {"status name up", false},   {"status Name asc", false},
      {"status name  asc", false}, {"status eta asc", false},   {"status name asc x", false},
      {"status  name asc", false}, {"status name asc\t", false},
  };
  for (const auto &c : cases) {
    fake_reset();
    std::string reply;
    std::string line = c.line;
    CommandResult result = run_command(line.data(), line.size(), &reply);
    EXPECT_EQ(result == COMMAND_STATUS_STREAM, c.stream) << c.line;
    if (!c.stream) {
      EXPECT_EQ(reply, "unknown command\n") << c.line;
    }
  }
}

// Four torrents: names differing only in case and beyond the first bytes,
// equal sizes (ties keep the daemon's order), a ratio with nothing
// downloaded either way and one with nothing downloaded but something sent.
TEST(StatusOrder, PositionsFollowTheKey) {
  fake_reset();
  fake_rows = {
      {"beta", 300, 0.5f, 10, 0, 100, 50, 4000},
      {"Alpha", 100, 1.0f, 0, 7, 0, 0, 1000},
      {"alpha but longer than the part that is compared first, b", 300, 0.0f, 30, 2, 0, 9, 3000},
      {"alpha but longer than the part that is compared first, a", 200, 0.25f, 20, 1, 100, 200, 2000},
  };
  fake_torrents = fake_rows.size();
  const struct {
    const char *words;
    std::vector<uint32_t> positions;
  } cases[] = {
      {"name asc", {1, 2, 3, 0}},     {"name desc", {0, 2, 3, 1}},     {"size asc", {1, 3, 0, 2}},
      {"size desc", {0, 2, 3, 1}},    {"progress desc", {1, 0, 3, 2}}, {"down desc", {2, 3, 0, 1}},
      {"up asc", {0, 3, 2, 1}},       {"ratio asc", {1, 0, 3, 2}},     {"ratio desc", {2, 3, 0, 1}},
      {"added asc", {1, 3, 2, 0}},
  };
  for (const auto &c : cases) {
    StatusOrder order;
    std::string words = c.words;
    ASSERT_TRUE(status_order_parse(words.data(), words.size(), &order)) << c.words;
    EXPECT_EQ(status_order_positions(order), c.positions) << c.words;
  }
}

TEST(StatusOrder, NoTorrentsNoPositions) {
  fake_reset();
  EXPECT_TRUE(status_order_positions({SORT_NAME, false}).empty());
}

}  // namespace
