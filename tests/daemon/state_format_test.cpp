// The state folder's format file: written once where there is none, kept as
// it is, and a folder of a newer (or unreadable) format refused with nothing
// in it changed.
#include "state_format.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

struct Folder {
  std::string path;
  Folder() {
    std::string pattern = std::string(getenv("TMPDIR") ? getenv("TMPDIR") : "/tmp") + "/state-format.XXXXXX";
    path = mkdtemp(pattern.data()) ? pattern : "";
  }
  ~Folder() {
    std::string command = "rm -rf '" + path + "'";
    if (!path.empty()) {
      EXPECT_EQ(system(command.c_str()), 0);
    }
  }
};

void put(const std::string &path, const std::string &text) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  close(fd);
}

std::string text_of(const std::string &path) {
  std::string text;
  int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW);
  if (fd < 0) return "(none)";
  char buffer[256];
  for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<size_t>(n));
  close(fd);
  return text;
}

// Every name of the folder with its kind, content, inode and change time.
std::map<std::string, std::string> snapshot(const std::string &folder) {
  std::map<std::string, std::string> names;
  DIR *dir = opendir(folder.c_str());
  if (!dir) return names;
  while (dirent *entry = readdir(dir)) {
    std::string name = entry->d_name, path = folder + "/" + name;
    if (name == "." || name == "..") continue;
    struct stat st;
    lstat(path.c_str(), &st);
    names[name] = std::to_string(st.st_mode) + " " + std::to_string(st.st_ino) + " " +
                  std::to_string(st.st_ctim.tv_sec) + "." + std::to_string(st.st_ctim.tv_nsec) + " " +
                  (S_ISREG(st.st_mode) ? text_of(path) : "");
  }
  closedir(dir);
  return names;
}

TEST(StateFormat, AFolderWithoutTheFileGetsItDurablyAndKeepsTheRest) {
  Folder top;
  // A fresh install: the folder and its parents are made.
  std::string fresh = top.path + "/new/state/";
  std::string error;
  ASSERT_TRUE(state_format_check(fresh, &error)) << error;
  EXPECT_EQ(text_of(fresh + "format"), "1\n");
  EXPECT_EQ(text_of(fresh + "format.new"), "(none)");

  // A folder of a version before the file: its state stays as it was.
  std::string old = top.path + "/old";
  ASSERT_EQ(mkdir(old.c_str(), 0700), 0);
  put(old + "/settings", "ratio 2\n");
  put(old + "/order", "abc\n");
  put(old + "/format.new", "a leftover of a cut");
  ASSERT_TRUE(state_format_check(old, &error)) << error;
  EXPECT_EQ(text_of(old + "/format"), "1\n");
  EXPECT_EQ(text_of(old + "/settings"), "ratio 2\n");
  EXPECT_EQ(text_of(old + "/order"), "abc\n");
  EXPECT_EQ(text_of(old + "/format.new"), "(none)");

  // Taken again as it is, and an empty file (a cut on FAT) written anew.
  auto before = snapshot(old);
  ASSERT_TRUE(state_format_check(old + "/", &error)) << error;
  EXPECT_EQ(snapshot(old), before);
  put(old + "/format", "");
  ASSERT_TRUE(state_format_check(old, &error)) << error;
  EXPECT_EQ(text_of(old + "/format"), "1\n");
  put(old + "/format", "1");
  ASSERT_TRUE(state_format_check(old, &error)) << error;
  EXPECT_EQ(text_of(old + "/format"), "1");
}

TEST(StateFormat, ANewerOrUnreadableFormatIsRefusedWithNothingChanged) {
  struct Case {
    const char *content;  // nullptr: a link to a file of the current format; "/": a folder
    const char *said;
  } cases[] = {
      {"2\n", "is in format 2, written by a newer fenlowd"},
      {"4294967\n", "is in format 4294967, written by a newer fenlowd"},
      {"0\n", "is not a state format this fenlowd knows"},
      {"1.5\n", "is not a state format this fenlowd knows"},
      {"two\n", "is not a state format this fenlowd knows"},
      {"12345678901\n", "is not a state format this fenlowd knows"},
      {"1\n\n", "is not a state format this fenlowd knows"},
      {nullptr, "cannot read"},
      {"/", "is not a state format this fenlowd knows"},
  };
  for (const Case &c : cases) {
    Folder top;
    std::string state = top.path + "/state";
    ASSERT_EQ(mkdir(state.c_str(), 0700), 0);
    put(state + "/settings", "ratio 2\n");
    put(top.path + "/elsewhere", "1\n");
    if (!c.content) {
      ASSERT_EQ(symlink((top.path + "/elsewhere").c_str(), (state + "/format").c_str()), 0);
    } else if (std::string(c.content) == "/") {
      ASSERT_EQ(mkdir((state + "/format").c_str(), 0700), 0);
    } else {
      put(state + "/format", c.content);
    }
    auto before = snapshot(state);
    std::string error;
    EXPECT_FALSE(state_format_check(state, &error)) << (c.content ? c.content : "(link)");
    EXPECT_NE(error.find(c.said), std::string::npos) << error;
    EXPECT_NE(error.find("left as it is"), std::string::npos) << error;
    EXPECT_NE(error.find(state), std::string::npos) << error;
    EXPECT_EQ(snapshot(state), before) << (c.content ? c.content : "(link)");
  }
}

TEST(StateFormat, TheFolderIsMadeWithItsParentsAndAFileInItsWayIsRefused) {
  struct Case {
    const char *state;     // under the test's folder
    const char *file;      // a file put there first, or nullptr
    bool taken;
  } cases[] = {
      {"/a/b/state", nullptr, true},
      {"/a/b/state//", nullptr, true},
      {"/state", "/state", false},
      {"/parent/state", "/parent", false},
  };
  for (const Case &c : cases) {
    Folder top;
    if (c.file) put(top.path + c.file, "not a folder\n");
    std::string error;
    EXPECT_EQ(state_format_check(top.path + c.state, &error), c.taken) << c.state << ": " << error;
    if (c.taken) {
      EXPECT_EQ(text_of(top.path + "/a/b/state/format"), "1\n") << c.state;
    } else {
      EXPECT_NE(error.find("Not a directory"), std::string::npos) << error;
      EXPECT_EQ(text_of(top.path + c.file), "not a folder\n") << c.state;
    }
  }
}

}  // namespace
