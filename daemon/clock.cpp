/*
 * Answers the wall and elapsed time, both of which a small text file can steer. The file is opened
 * and parsed again at each call, so a rewritten file counts from the next reading. Its wall figure
 * replaces the real clock, while its offset is only added to the monotonic one.
 */
#include "clock.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

namespace {

std::string clock_file;

// What the test's file says; false when there is no usable file.
bool from_file(long long *wall, bool *real_wall, double *offset) {
  if (clock_file.empty()) return false;
  FILE *f = fopen(clock_file.c_str(), "re");
  if (!f) return false;
  char text[128] = "";
  size_t n = fread(text, 1, sizeof text - 1, f);
  fclose(f);
  text[n] = '\0';
  char *p = text;
  while (*p == ' ') ++p;
  *real_wall = *p == '-';
  char *end = p;
  if (*real_wall) {
    end = p + 1;
  } else {
    *wall = strtoll(p, &end, 10);
    // No digits at the start makes the whole file unusable, its offset included.
    if (end == p) return false;
  }
  *offset = strtod(end, &end);
  return true;
}

}  // namespace

void clock_use_file(const char *path) { clock_file = path ? path : ""; }

int64_t clock_wall() {
  long long wall = 0;
  bool real_wall = true;
  double offset = 0;
  if (from_file(&wall, &real_wall, &offset) && !real_wall) return wall;
  return static_cast<int64_t>(time(nullptr));
}

double clock_elapsed() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  double now = static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
  long long wall = 0;
  bool real_wall = true;
  double offset = 0;
  if (from_file(&wall, &real_wall, &offset)) now += offset;
  return now;
}
