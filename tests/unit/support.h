// Helpers shared by the unit tests: temporary folders, files, and runs of
// code that end the process (the request library's error page).
#pragma once

#include <functional>
#include <string>

// A fresh folder below TMPDIR (or /tmp), removed with its contents at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir &) = delete;
  TempDir &operator=(const TempDir &) = delete;
  const std::string &path() const { return path_; }
  std::string operator/(const std::string &name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Writes `content` to `path`, creating missing parent folders.
void write_file(const std::string &path, const std::string &content);
std::string read_file(const std::string &path);

// Sets or (for null) unsets an environment variable.
void set_env(const char *name, const char *value);

// Makes `content` the process's standard input (descriptor 0).
void feed_stdin(const std::string &content);

// Runs `body` in a forked child whose standard output goes to a file, expects
// the child to exit with `status`, and answers what it wrote.
std::string output_of_exiting_run(const std::function<void()> &body, int status);
