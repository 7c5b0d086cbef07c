/* Runs a program and prints on standard error how much memory it held:
 *   "RSS_KIB ANON_KIB MAXRSS_KIB"
 * RSS_KIB and ANON_KIB are the program's resident and anonymous (its own,
 * unshared) memory as the kernel's page walk counts them (smaps_rollup),
 * read at the moment it exits, before any of it is released: a CGI run
 * never gives memory back, so this is its peak. MAXRSS_KIB is the kernel's
 * ru_maxrss, which on kernels that count resident pages per CPU can be off
 * by up to 32 pages a CPU (it moves in 128 KiB steps here).
 *
 * Built without the C library (x86-64 system calls by hand): the kernel
 * counts in a child's ru_maxrss the pages of the process it was forked from,
 * so that GNU time (a dynamically linked program) adds its own half
 * megabyte; this program adds a few pages. It traces the program only to
 * stop it at its exit (no breakpoint is written into it).
 *
 * Build: cc -O2 -static -nostdlib -fno-stack-protector -o peak_rss peak_rss.c
 * Usage: peak_rss PROGRAM [ARGUMENT...]; exits with the program's status. */
#if !defined(__x86_64__)
#error "peak_rss is written for x86-64"
#endif

enum {
  SYS_READ = 0, SYS_WRITE = 1, SYS_OPEN = 2, SYS_CLOSE = 3, SYS_GETPID = 39, SYS_FORK = 57, SYS_EXECVE = 59,
  SYS_EXIT = 60, SYS_WAIT4 = 61, SYS_KILL = 62, SYS_PTRACE = 101,
  PTRACE_TRACEME = 0, PTRACE_CONT = 7, PTRACE_SETOPTIONS = 0x4200, PTRACE_O_TRACEEXIT = 0x40,
  PTRACE_EVENT_EXIT = 6, SIGSTOP = 19, SIGTRAP = 5
};

struct rusage_prefix {
  long times[4];
  long maxrss;
  long rest[13];
};

static long sys(long number, long a, long b, long c, long d) {
  long result;
  register long r10 __asm__("r10") = d;
  __asm__ volatile("syscall"
                   : "=a"(result)
                   : "a"(number), "D"(a), "S"(b), "d"(c), "r"(r10)
                   : "rcx", "r11", "memory");
  return result;
}

static char *put_number(char *out, long value) {
  char digits[24];
  int count = 0;
  do {
    digits[count++] = (char)('0' + value % 10);
    value /= 10;
  } while (value);
  while (count) *out++ = digits[--count];
  return out;
}

static int starts_with(const char *text, const char *word) {
  while (*word)
    if (*text++ != *word++) return 0;
  return 1;
}

/* The number after `field` in /proc/PID/smaps_rollup, in KiB; -1 if absent. */
static long rollup_field(const char *rollup, long length, const char *field) {
  for (long at = 0; at < length; ++at) {
    if ((at == 0 || rollup[at - 1] == '\n') && starts_with(rollup + at, field)) {
      long value = 0;
      const char *p = rollup + at;
      while (*p && (*p < '0' || *p > '9') && *p != '\n') ++p;
      while (*p >= '0' && *p <= '9') value = value * 10 + (*p++ - '0');
      return value;
    }
  }
  return -1;
}

__attribute__((used)) void start(long *stack) {
  long argc = stack[0];
  char **argv = (char **)(stack + 1);
  char **envp = argv + argc + 1;
  if (argc < 2) sys(SYS_EXIT, 2, 0, 0, 0);
  long child = sys(SYS_FORK, 0, 0, 0, 0);
  if (child == 0) {
    sys(SYS_PTRACE, PTRACE_TRACEME, 0, 0, 0);
    sys(SYS_KILL, sys(SYS_GETPID, 0, 0, 0, 0), SIGSTOP, 0, 0);
    sys(SYS_EXECVE, (long)argv[1], (long)(argv + 1), (long)envp, 0);
    sys(SYS_EXIT, 127, 0, 0, 0);
  }
  if (child < 0) sys(SYS_EXIT, 2, 0, 0, 0);
  int status = 0;
  struct rusage_prefix usage;
  long rss = -1, anon = -1;
  char rollup[4096];
  for (;;) {
    if (sys(SYS_WAIT4, child, (long)&status, 0, (long)&usage) != child) sys(SYS_EXIT, 2, 0, 0, 0);
    if ((status & 0x7f) != 0x7f) break; /* exited or killed */
    int signal = (status >> 8) & 0xff;
    if (signal == SIGSTOP && status >> 16 == 0) {
      sys(SYS_PTRACE, PTRACE_SETOPTIONS, child, 0, PTRACE_O_TRACEEXIT);
      signal = 0;
    } else if (signal == SIGTRAP && status >> 16 == PTRACE_EVENT_EXIT) {
      char path[64] = "/proc/";
      char *end = put_number(path + 6, child);
      const char *tail = "/smaps_rollup";
      while (*tail) *end++ = *tail++;
      *end = 0;
      long fd = sys(SYS_OPEN, (long)path, 0, 0, 0);
      long length = 0, n;
      while (fd >= 0 && length < (long)sizeof rollup - 1 &&
             (n = sys(SYS_READ, fd, (long)(rollup + length), (long)sizeof rollup - 1 - length, 0)) > 0)
        length += n;
      if (fd >= 0) sys(SYS_CLOSE, fd, 0, 0, 0);
      rollup[length] = 0;
      rss = rollup_field(rollup, length, "Rss:");
      anon = rollup_field(rollup, length, "Anonymous:");
      signal = 0;
    } else if (signal == SIGTRAP) {
      signal = 0; /* the stop after exec */
    }
    sys(SYS_PTRACE, PTRACE_CONT, child, 0, signal);
  }
  char line[96], *p = line;
  p = put_number(p, rss < 0 ? 0 : rss);
  *p++ = ' ';
  p = put_number(p, anon < 0 ? 0 : anon);
  *p++ = ' ';
  p = put_number(p, usage.maxrss);
  *p++ = '\n';
  sys(SYS_WRITE, 2, (long)line, p - line, 0);
  sys(SYS_EXIT, (status & 0x7f) ? 128 + (status & 0x7f) : (status >> 8) & 0xff, 0, 0, 0);
}

__asm__(".globl _start\n"
        "_start:\n"
        "  mov %rsp, %rdi\n"
        "  and $-16, %rsp\n"
        "  call start\n"
        "  hlt\n");
