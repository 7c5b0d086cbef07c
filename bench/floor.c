/* The floor for the status page's cost: a static program that writes a saved
 * copy of the page to standard output with one write. It reads the copy with
 * one read first, as the panel reads its templates.
 *
 * Usage: floor PAGE */
#include <fcntl.h>
#include <unistd.h>

static char page[8 << 20];

int main(int argc, char **argv) {
  if (argc != 2) return 2;
  int fd = open(argv[1], O_RDONLY);
  if (fd < 0) return 1;
  ssize_t length = read(fd, page, sizeof page);
  close(fd);
  if (length < 0) return 1;
  return write(1, page, (size_t)length) == length ? 0 : 1;
}
