/*
 * Sets up the files, environment and standard streams the tests need. A run expected to exit
 * happens in a gtest death-test child whose descriptor 1 points into a TempDir; the parent reads
 * that file back before the folder goes.
 */
#include "support.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

TempDir::TempDir() {
  const char *base = getenv("TMPDIR");
  // An empty TMPDIR counts as unset. mkdtemp overwrites the X's in place, so the string must be
  // writable.
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/fenlow-unit-XXXXXX";
  if (!mkdtemp(pattern.data())) {
    perror("mkdtemp");
    abort();
  }
  path_ = pattern;
}

TempDir::~TempDir() {
  // Depth-first order empties each folder before remove() reaches it; FTW_PHYS removes symlinks
  // without following them.
  nftw(
      path_.c_str(),
      [](const char *p, const struct stat *, int, struct FTW *) { return remove(p); }, 16,
      FTW_DEPTH | FTW_PHYS);
}

void write_file(const std::string &path, const std::string &content) {
  // Starting at 1 skips the root slash: "/a/b/c" makes "/a", then "/a/b". Existing folders just
  // make mkdir fail.
  for (size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1))
    mkdir(path.substr(0, slash).c_str(), 0777);
  FILE *f = fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr) << path;
  ASSERT_EQ(fwrite(content.data(), 1, content.size(), f), content.size());
  fclose(f);
}

std::string read_file(const std::string &path) {
  std::string content;
  FILE *f = fopen(path.c_str(), "rb");
  // A file that can't be opened reads as empty.
  if (!f) return content;
  char chunk[4096];
  size_t n;
  while ((n = fread(chunk, 1, sizeof chunk, f)) > 0) content.append(chunk, n);
  fclose(f);
  return content;
}

void set_env(const char *name, const char *value) {
  if (value)
    setenv(name, value, 1);
  else
    unsetenv(name);
}

void feed_stdin(const std::string &content) {
  FILE *f = tmpfile();
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(fwrite(content.data(), 1, content.size(), f), content.size());
  fflush(f);
  // dup2 shares the file offset, so without rewinding, readers would start at the end.
  ASSERT_EQ(lseek(fileno(f), 0, SEEK_SET), 0);
  ASSERT_EQ(dup2(fileno(f), STDIN_FILENO), STDIN_FILENO);
  fclose(f);
}

std::string output_of_exiting_run(const std::function<void()> &body, int status) {
  TempDir dir;
  std::string path = dir / "stdout";
  fflush(stdout);  // nothing of the parent's may end up in the child's output
  EXPECT_EXIT(
      {
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (fd < 0 || dup2(fd, STDOUT_FILENO) < 0) _exit(99);
        close(fd);
        body();
        fflush(stdout);
        _exit(98);  // the body was expected to end the process itself
      },
      testing::ExitedWithCode(status), "");
  return read_file(path);
}
