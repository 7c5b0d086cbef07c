/*
 * Kills the process with SIGKILL when it reaches the point named in FENLOWD_KILL_AT, so no cleanup
 * code runs.
 */
#include "fault_points.h"

#ifdef FENLOW_FAULT_POINTS
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

void fault_point(const char *name) {
  const char *wanted = getenv("FENLOWD_KILL_AT");
  if (!wanted || strcmp(wanted, name) != 0) return;
  fprintf(stderr, "fenlowd: killed at %s\n", name);
  kill(getpid(), SIGKILL);
  pause();
}
#endif
