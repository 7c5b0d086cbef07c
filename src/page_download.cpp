// "download": a finished download sent to the browser. A file goes out
// whole or as the one byte range asked for (so a broken download resumes);
// a folder goes out as a tar stream, or one file of it by its path inside
// it ("file"). Only entries directly inside the
// completed folder are sent, with the same name check as their removal, and
// never through a symbolic link.
#include "pages.h"
#include "paths.h"
#include "removal.h"
#include "request.h"
#include "send_stream.h"
#include "tar_stream.h"
#include "tree.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

struct ByteRange {
  enum Kind { whole, part, unsatisfiable } kind;
  uint64_t first, last;
};

// Leading decimal digits, saturating; answers the end of the digits, or null
// when there are none.
const char *read_number(const char *text, uint64_t *value) {
  if (*text < '0' || *text > '9') return nullptr;
  uint64_t number = 0;
  for (; *text >= '0' && *text <= '9'; ++text) {
    unsigned digit = static_cast<unsigned>(*text - '0');
    number = number > (UINT64_MAX - digit) / 10 ? UINT64_MAX : number * 10 + digit;
  }
  *value = number;
  return text;
}

const char *skip_blanks(const char *text) {
  while (*text == ' ' || *text == '\t') ++text;
  return text;
}

// The Range header for a file of `size` bytes. One range "bytes=a-b",
// "bytes=a-" or "bytes=-n" is honoured; anything else (several ranges, other
// units, bad syntax) is ignored and the whole file sent, as HTTP allows.
ByteRange parse_range(const char *header, uint64_t size) {
  ByteRange whole = {ByteRange::whole, 0, size ? size - 1 : 0};
  const char *p = skip_blanks(header);
  if (strncasecmp(p, "bytes", 5) != 0) return whole;
  p = skip_blanks(p + 5);
  if (*p++ != '=') return whole;
  p = skip_blanks(p);
  uint64_t first = 0, last = UINT64_MAX;
  bool suffix = *p == '-';
  if (suffix) {
    p = read_number(p + 1, &last);
    if (!p) return whole;
  } else {
    p = read_number(p, &first);
    if (!p || *p++ != '-') return whole;
    if (*p >= '0' && *p <= '9') {
      p = read_number(p, &last);
      if (last < first) return whole;
    }
  }
  if (*skip_blanks(p) != '\0') return whole;
  if (suffix) {
    if (last == 0 || size == 0) return {ByteRange::unsatisfiable, 0, 0};
    uint64_t length = last < size ? last : size;
    return {ByteRange::part, size - length, size - 1};
  }
  if (first >= size) return {ByteRange::unsatisfiable, 0, 0};
  return {ByteRange::part, first, last < size ? last : size - 1};
}

// Length of the valid UTF-8 sequence at `p` (1 to 4), or 0 when the bytes
// there are not one (overlong forms, surrogates and values past U+10FFFF
// included).
size_t utf8_sequence(const unsigned char *p) {
  unsigned char lead = p[0];
  if (lead < 0x80) return 1;
  size_t length;
  unsigned min_second = 0x80, max_second = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) min_second = 0xA0;
    if (lead == 0xED) max_second = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) min_second = 0x90;
    if (lead == 0xF4) max_second = 0x8F;
  } else {
    return 0;
  }
  if (p[1] < min_second || p[1] > max_second) return 0;
  for (size_t i = 2; i < length; ++i)
    if (p[i] < 0x80 || p[i] > 0xBF) return 0;
  return length;
}

bool is_control(unsigned char byte) { return byte < 0x20 || byte == 0x7F; }

// RFC 5987 attr-char: sent as it is inside filename*.
bool is_attr_char(unsigned char byte) {
  return (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') || (byte >= '0' && byte <= '9') ||
         strchr("!#$&+-.^_`|~", byte) != nullptr;
}

// "Content-Disposition: attachment" with two forms of the name (RFC 6266): a
// quoted plain-ASCII one for old clients, every other byte an underscore,
// and filename* with the name in UTF-8, percent-encoded. Control characters
// and bytes that are not UTF-8 become underscores in both, so no name can
// break the header or hand the browser an undecodable name.
void write_disposition(const char *name, const char *suffix) {
  fputs("Content-Disposition: attachment; filename=\"", stdout);
  const char *const parts[2] = {name, suffix};
  for (int pass = 0; pass < 2; ++pass) {
    for (const char *part : parts) {
      const unsigned char *p = reinterpret_cast<const unsigned char *>(part);
      while (*p) {
        size_t length = is_control(*p) ? 0 : utf8_sequence(p);
        if (pass == 0) {
          bool plain = length == 1 && *p != '"' && *p != '\\' && *p != '%';
          putchar(plain ? *p : '_');
        } else if (length == 0) {
          putchar('_');
        } else {
          for (size_t i = 0; i < length; ++i) {
            if (is_attr_char(p[i]))
              putchar(p[i]);
            else
              printf("%%%02X", p[i]);
          }
        }
        p += length ? length : 1;
      }
    }
    fputs(pass == 0 ? "\"; filename*=UTF-8''" : "\n", stdout);
  }
}

void not_found(void) {
  fputs("Status: 404 Not Found\n", stdout);
  qContentType("text/html");
  fputs("<html><body><p>No such finished download.</p></body></html>", stdout);
}

bool head_only(void) { return strcmp(qGetenvDefault("", "REQUEST_METHOD"), "HEAD") == 0; }

void send_file(int fd, const char *name, uint64_t size) {
  ByteRange range = parse_range(qGetenvDefault("", "HTTP_RANGE"), size);
  if (range.kind == ByteRange::unsatisfiable) {
    printf("Status: 416 Range Not Satisfiable\nContent-Range: bytes */%llu\n", static_cast<unsigned long long>(size));
    qContentType("text/html");
    return;
  }
  uint64_t length = size ? range.last - range.first + 1 : 0;
  if (range.kind == ByteRange::part)
    printf("Status: 206 Partial Content\nContent-Range: bytes %llu-%llu/%llu\n",
           static_cast<unsigned long long>(range.first), static_cast<unsigned long long>(range.last),
           static_cast<unsigned long long>(size));
  printf("Content-Length: %llu\nAccept-Ranges: bytes\n", static_cast<unsigned long long>(length));
  write_disposition(name, "");
  qContentType("application/octet-stream");
  if (head_only() || length == 0) return;
  begin_raw_output();
  send_file_bytes(fd, range.first, length);
}

void send_folder(int fd, const char *name, const struct stat &info) {
  // No length: it is known only once the stream is made. The server ends
  // the response when the program ends.
  write_disposition(name, ".tar");
  qContentType("application/x-tar");
  if (head_only()) {
    close(fd);
    return;
  }
  begin_raw_output();
  send_tar(fd, name, static_cast<long long>(info.st_mtime), info.st_mode);
}

// Opens the member `member` ("sub/dir/file") of the folder open as
// `folder_fd` (which it takes over and closes): one component at a time,
// relative to the folder before it, never through a link, so neither a link
// planted inside the finished folder nor a folder swapped for one leads out
// of it. Only a regular file is answered; -1 for anything else, and for a
// path with an empty, "." or ".." component, a leading slash or a control
// character.
int open_member(int folder_fd, const char *member) {
  char path[tree_path_size];
  size_t length = strlen(member);
  if (length == 0 || length >= sizeof path) {
    close(folder_fd);
    return -1;
  }
  memcpy(path, member, length + 1);
  int depth = 0;
  char *part = path;
  for (;;) {
    char *slash = strchr(part, '/');
    if (slash) *slash = '\0';
    bool bad = !*part || !strcmp(part, ".") || !strcmp(part, "..") || ++depth > tree_depth_limit;
    for (const char *p = part; *p && !bad; ++p) bad = is_control(static_cast<unsigned char>(*p));
    if (bad) {
      close(folder_fd);
      return -1;
    }
    int next = openat(folder_fd, part,
                      slash ? O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC
                            : O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    close(folder_fd);
    if (next < 0) return -1;
    if (!slash) {
      struct stat info;
      if (fstat(next, &info) != 0 || !S_ISREG(info.st_mode)) {
        close(next);
        return -1;
      }
      return next;
    }
    folder_fd = next;
    part = slash + 1;
  }
}

// One file of a finished folder, named by its path inside it.
void send_member(int folder_fd, const char *member) {
  int fd = open_member(folder_fd, member);
  struct stat info;
  if (fd < 0 || fstat(fd, &info) != 0) {
    if (fd >= 0) close(fd);
    return not_found();
  }
  const char *slash = strrchr(member, '/');
  send_file(fd, slash ? slash + 1 : member, static_cast<uint64_t>(info.st_size));
  close(fd);
}

}  // namespace

void download_page(const char *) {
  const char *path = qValueDefault("", "filename");
  if (!removal_name_ok(completed_dir, path)) return not_found();
  // Never through a link, and never waiting on a FIFO: only a regular file
  // or a folder is sent.
  int fd = open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  struct stat info;
  if (fd < 0 || fstat(fd, &info) != 0) {
    if (fd >= 0) close(fd);
    return not_found();
  }
  const char *name = path + strlen(completed_dir);
  const char *member = qValueDefault("", "file");
  if (*member) {
    // A single file of a finished folder (the folder view of the finished page).
    if (S_ISDIR(info.st_mode))
      send_member(fd, member);
    else {
      close(fd);
      not_found();
    }
  } else if (S_ISREG(info.st_mode)) {
    send_file(fd, name, static_cast<uint64_t>(info.st_size));
    close(fd);
  } else if (S_ISDIR(info.st_mode)) {
    send_folder(fd, name, info);
  } else {
    close(fd);
    not_found();
  }
}
