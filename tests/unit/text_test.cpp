#include "text.h"

#include <gtest/gtest.h>

#include <string>

// A command made with text_printf carries one letter per file of a torrent:
// a torrent of thousands of files must not have its choice cut.
TEST(Text, PrintfKeepsLongTextsWhole) {
  std::string choice(5000, 'n');
  choice.back() = 's';
  Text command;
  text_printf(&command, "setfiles %u %s", 7u, choice.c_str());
  text_printf(&command, "%s", "");
  text_printf(&command, " %d", 42);
  EXPECT_EQ(std::string(text_str(&command)), "setfiles 7 " + choice + " 42");
  EXPECT_EQ(command.length, 11 + choice.size() + 3);
  text_free(&command);
}
