/* The floor for the status page's cost: a static program that writes a saved
 * copy of the page to standard output with one write. It reads the copy with
 * one read first, as the panel reads its templates.
 *
 * With --answers it first does what any status page pays before it renders
 * a byte: asks the daemon for "status" and "summary", as the panel does, and
 * reads both answers to their end into one small buffer. Without a page that
 * is all it does, which shows how much of a page's time is the daemon's
 * stream itself (some 4.5 KB a torrent); with one it is the least any status
 * page can cost, reading what it is sent and sending what it must, with no
 * rendering between.
 *
 * Usage: floor PAGE
 *        floor --answers SOCKET [PAGE] */
#include <fcntl.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

static char page[8 << 20];

static int ask(const char *path, const char *command) {
  static char buffer[1 << 16];
  struct sockaddr_un address;
  memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  if (strlen(path) >= sizeof address.sun_path) return 1;
  strcpy(address.sun_path, path);
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  if (fd < 0 || connect(fd, (struct sockaddr *)&address, sizeof address) != 0) return 1;
  size_t length = strlen(command);
  if (write(fd, command, length) != (ssize_t)length) return 1;
  ssize_t n;
  while ((n = read(fd, buffer, sizeof buffer)) > 0) {
  }
  close(fd);
  return n < 0;
}

int main(int argc, char **argv) {
  const char *path = argc == 2 ? argv[1] : NULL;
  if (argc >= 3 && argc <= 4 && strcmp(argv[1], "--answers") == 0) {
    if (ask(argv[2], "status") | ask(argv[2], "summary")) return 1;
    path = argc == 4 ? argv[3] : NULL;
  } else if (argc != 2) {
    return 2;
  }
  if (!path) return 0;
  int fd = open(path, O_RDONLY);
  if (fd < 0) return 1;
  ssize_t length = read(fd, page, sizeof page);
  close(fd);
  if (length < 0) return 1;
  return write(1, page, (size_t)length) == length ? 0 : 1;
}
