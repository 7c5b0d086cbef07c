/* Runs a program many times as a web server runs a CGI (a fork, an exec,
 * its output to /dev/null) and prints the fastest and the median run in
 * microseconds, each timed alone with the monotonic clock: BusyBox's shell
 * on the router has no clock finer than /proc/uptime's hundredths.
 *
 * Usage: fastest RUNS PROGRAM [ARG...] */
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static long long now_us(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (long long)t.tv_sec * 1000000 + t.tv_nsec / 1000;
}

static int by_value(const void *a, const void *b) {
  long long x = *(const long long *)a, y = *(const long long *)b;
  return (x > y) - (x < y);
}

int main(int argc, char **argv) {
  if (argc < 3) return 2;
  int runs = atoi(argv[1]);
  if (runs < 1 || runs > 100000) return 2;
  long long *took = calloc((size_t)runs, sizeof *took);
  int null = open("/dev/null", O_WRONLY);
  if (!took || null < 0) return 1;
  for (int i = 0; i < runs; ++i) {
    long long from = now_us();
    pid_t child = fork();
    if (child < 0) return 1;
    if (child == 0) {
      dup2(null, 1);
      execv(argv[2], argv + 2);
      _exit(127);
    }
    int status;
    if (waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      fprintf(stderr, "fastest: %s failed\n", argv[2]);
      return 1;
    }
    took[i] = now_us() - from;
  }
  qsort(took, (size_t)runs, sizeof *took, by_value);
  printf("%lld %lld\n", took[0], took[runs / 2]);
  return 0;
}
