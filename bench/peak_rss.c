/* Runs a program and prints its peak resident set in KiB (ru_maxrss of the
 * child) on standard error; exits with the program's status.
 *
 * The kernel counts in a child's peak the pages of the process it was forked
 * from, as it stood before the exec: measured by GNU time (a dynamically
 * linked program), every static program shows at least time's own half
 * megabyte. This program is built without the C library (x86-64 system calls
 * by hand) and so adds a few pages only.
 *
 * Build: cc -O2 -static -nostdlib -fno-stack-protector -o peak_rss peak_rss.c
 * Usage: peak_rss PROGRAM [ARGUMENT...] */
#if !defined(__x86_64__)
#error "peak_rss is written for x86-64"
#endif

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

enum { SYS_WRITE = 1, SYS_FORK = 57, SYS_EXECVE = 59, SYS_EXIT = 60, SYS_WAIT4 = 61 };

static void print_number(long value) {
  char text[24];
  int at = 23;
  text[at] = '\n';
  do {
    text[--at] = (char)('0' + value % 10);
    value /= 10;
  } while (value);
  sys(SYS_WRITE, 2, (long)(text + at), 24 - at, 0);
}

__attribute__((used)) void start(long *stack) {
  long argc = stack[0];
  char **argv = (char **)(stack + 1);
  char **envp = argv + argc + 1;
  if (argc < 2) sys(SYS_EXIT, 2, 0, 0, 0);
  long child = sys(SYS_FORK, 0, 0, 0, 0);
  if (child == 0) {
    sys(SYS_EXECVE, (long)argv[1], (long)(argv + 1), (long)envp, 0);
    sys(SYS_EXIT, 127, 0, 0, 0);
  }
  int status = 0;
  struct rusage_prefix usage;
  if (child < 0 || sys(SYS_WAIT4, child, (long)&status, 0, (long)&usage) != child) sys(SYS_EXIT, 2, 0, 0, 0);
  print_number(usage.maxrss);
  sys(SYS_EXIT, (status & 0x7f) ? 128 + (status & 0x7f) : (status >> 8) & 0xff, 0, 0, 0);
}

__asm__(".globl _start\n"
        "_start:\n"
        "  mov %rsp, %rdi\n"
        "  and $-16, %rsp\n"
        "  call start\n"
        "  hlt\n");
