/* What any status page pays before it renders a byte: a static program that
 * asks the daemon for "status" and "summary", as the panel does, and reads
 * both answers to their end into one small buffer, nothing else. Beside the
 * floor (bench/floor.c) it shows how much of a page's time on the router is
 * the daemon's stream itself (some 4.5 KB a torrent). Given a saved copy of
 * the page, it then writes it as the floor does: the least any status page
 * can cost, reading what it is sent and sending what it must, with no
 * rendering between.
 *
 * Usage: stream_reader SOCKET [PAGE] */
#include <fcntl.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

static char buffer[1 << 16];
static char page[8 << 20];

static int ask(const char *path, const char *command) {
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
  if (argc != 2 && argc != 3) return 2;
  if (ask(argv[1], "status") | ask(argv[1], "summary")) return 1;
  if (argc == 2) return 0;
  int fd = open(argv[2], O_RDONLY);
  if (fd < 0) return 1;
  ssize_t length = read(fd, page, sizeof page);
  close(fd);
  if (length < 0) return 1;
  return write(1, page, (size_t)length) == length ? 0 : 1;
}
