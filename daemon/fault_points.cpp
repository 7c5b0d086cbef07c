#include "fault_points.h"

#ifdef FENLOW_FAULT_POINTS
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

// FENLOWD_KILL_AT=NAME ends the daemon with SIGKILL at the point NAME, as a
// power cut would; NAME:term sends it SIGTERM there instead, as a service
// manager stopping it would, and lets it go on to its orderly shutdown;
// NAME:stop stops it there (SIGSTOP) the first time only, until the test,
// having raced it deterministically, sends SIGCONT.
void fault_point(const char *name) {
  const char *wanted = getenv("FENLOWD_KILL_AT");
  if (!wanted) return;
  size_t length = strlen(name);
  if (strncmp(wanted, name, length) != 0) return;
  if (strcmp(wanted + length, ":term") == 0) {
    fprintf(stderr, "fenlowd: SIGTERM at %s\n", name);
    kill(getpid(), SIGTERM);
    return;
  }
  if (strcmp(wanted + length, ":stop") == 0) {
    static bool stopped_once = false;
    if (stopped_once) return;
    stopped_once = true;
    fprintf(stderr, "fenlowd: stopped at %s\n", name);
    raise(SIGSTOP);
    return;
  }
  if (wanted[length] != '\0') return;
  fprintf(stderr, "fenlowd: killed at %s\n", name);
  kill(getpid(), SIGKILL);
  pause();
}
#endif
