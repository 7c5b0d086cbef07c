/*
 * Turns a folder into tar blocks while walk_tree visits it. send_tar writes the top folder's
 * header, then send_member picks a sender by each entry's type; that sender writes a pax header if
 * one is needed, the ustar header and, for a file, the contents padded to a whole block. TarState
 * carries an output failure through the rest of the walk. Paths and records are built in static
 * buffers, so only one archive can be made at a time.
 */
#include "tar_stream.h"

#include "send_stream.h"
#include "tree.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {

constexpr size_t block_size = 512;
constexpr uint64_t octal11_limit = 077777777777ULL;  // what 11 octal digits hold

struct TarState {
  bool ok = true;
};

// A ustar number field: zero-padded octal digits and a NUL.
void put_octal(char *field, size_t width, uint64_t value) {
  // Digits are filled in from the right: width 8 and value 0644 give "0000644" and the NUL. Digits
  // that do not fit are dropped, so callers limit the value first.
  field[width - 1] = '\0';
  for (size_t i = width - 1; i-- > 0;) {
    field[i] = static_cast<char>('0' + (value & 7));
    value >>= 3;
  }
}

void put_text(char *field, size_t width, const char *text) {
  size_t length = strlen(text);
  // A text that fills the field gets no NUL, which ustar allows; a shorter one relies on the block
  // having been zeroed.
  memcpy(field, text, length < width ? length : width);
}

bool write_header(const char *name, char type, uint64_t size, unsigned mode, long long mtime, const char *link) {
  char block[block_size] = {};
  put_text(block, 100, name);
  put_octal(block + 100, 8, mode & 07777);
  put_octal(block + 108, 8, 0);
  put_octal(block + 116, 8, 0);
  // A size that does not fit is written as 0; the pax record sent just before this header holds
  // the real one.
  put_octal(block + 124, 12, size > octal11_limit ? 0 : size);
  uint64_t time = mtime < 0 ? 0 : static_cast<uint64_t>(mtime);
  put_octal(block + 136, 12, time > octal11_limit ? octal11_limit : time);
  block[156] = type;
  if (link) put_text(block + 157, 100, link);
  memcpy(block + 257, "ustar", 6);
  memcpy(block + 263, "00", 2);
  // The checksum is taken with its own field read as spaces, so this must come after all other
  // fields are set and before the sum.
  memset(block + 148, ' ', 8);
  unsigned sum = 0;
  for (unsigned char byte : block) sum += byte;
  // Six digits are enough: 512 bytes of 255 add up to 130560, octal 377000. The NUL lands at 154
  // and the space follows it.
  put_octal(block + 148, 7, sum);
  block[155] = ' ';
  return write_out(block, block_size);
}

bool write_padding(uint64_t length) {
  static const char zeros[block_size] = {};
  size_t rest = static_cast<size_t>(length % block_size);
  // A length of 1000 leaves 488 bytes in its last block and gets 24 zeros; 1024 gets none.
  return rest == 0 || write_out(zeros, block_size - rest);
}

size_t decimal_digits(size_t value) {
  size_t count = 1;
  while (value >= 10) {
    value /= 10;
    ++count;
  }
  return count;
}

// One pax record: "<length> <key>=<value>\n", the length counting itself.
size_t pax_record(char *out, const char *key, const char *value, size_t value_length) {
  size_t body = 1 + strlen(key) + 1 + value_length + 1;
  // The length's own digits can push it over a power of ten. A path of 990 bytes gives a body of
  // 997: three digits would make 1000, so four are used and the total is 1001.
  size_t digits = decimal_digits(body + 1);
  while (decimal_digits(body + digits) != digits) ++digits;
  size_t total = body + digits;
  // The NUL that snprintf writes falls on the value's first byte, and the copy below overwrites
  // it.
  int written = snprintf(out, total + 1, "%zu %s=", total, key);
  memcpy(out + written, value, value_length);
  out[total - 1] = '\n';
  return total;
}

// The pax header that carries what ustar's fields cannot: a path over 100
// bytes, a link target over 100 bytes, a size of 8 GiB or more.
bool write_pax_if_needed(const char *path, const char *link, uint64_t size, unsigned mode, long long mtime) {
  size_t path_length = strlen(path), link_length = link ? strlen(link) : 0;
  bool long_path = path_length > 100, long_link = link_length > 100, big = size > octal11_limit;
  if (!long_path && !long_link && !big) return true;
  static char records[2 * tree_path_size + 128];
  size_t length = 0;
  if (long_path) length += pax_record(records + length, "path", path, path_length);
  if (long_link) length += pax_record(records + length, "linkpath", link, link_length);
  if (big) {
    char digits[24];
    int n = snprintf(digits, sizeof digits, "%llu", static_cast<unsigned long long>(size));
    length += pax_record(records + length, "size", digits, static_cast<size_t>(n));
  }
  // The records travel as the contents of a member of type 'x', so they are padded like a file's.
  return write_header("././@PaxHeader", 'x', length, mode, mtime, nullptr) && write_out(records, length) &&
         write_padding(length);
}

bool send_member_file(int dirfd, const char *name, const char *path) {
  // O_NOFOLLOW refuses a link put in the file's place since the walk looked at it, and O_NONBLOCK
  // keeps a FIFO there from blocking the open. A file that cannot be opened is left out and the
  // archive goes on.
  int fd = openat(dirfd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return true;
  struct stat info;
  bool ok = true;
  // The open file's own status: what is sent is what was opened.
  if (fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) {
    uint64_t size = static_cast<uint64_t>(info.st_size);
    ok = write_pax_if_needed(path, nullptr, size, info.st_mode, info.st_mtime) &&
         write_header(path, '0', size, info.st_mode, info.st_mtime, nullptr);
    if (ok) {
      uint64_t sent = send_file_bytes(fd, 0, size);
      static const char zeros[block_size] = {};
      // The header has already promised `size` bytes, so zeros make up the difference. A short
      // count caused by a failed output shows here too, once write_out fails.
      while (ok && sent < size) {
        uint64_t left = size - sent;
        size_t n = left < block_size ? static_cast<size_t>(left) : block_size;
        ok = write_out(zeros, n);
        sent += n;
      }
      ok = ok && write_padding(size);
    }
  }
  close(fd);
  return ok;
}

bool send_member_link(int dirfd, const char *name, const char *path, const struct stat &info) {
  static char target[tree_path_size];
  // readlinkat adds no NUL, so one byte is kept back for it.
  ssize_t n = readlinkat(dirfd, name, target, sizeof target - 1);
  if (n < 0) return true;
  target[n] = '\0';
  return write_pax_if_needed(path, target, 0, info.st_mode, info.st_mtime) &&
         write_header(path, '2', 0, 0777, info.st_mtime, target);
}

bool send_member_folder(const char *path, const struct stat &info) {
  static char with_slash[tree_path_size + 1];
  size_t length = strlen(path);
  memcpy(with_slash, path, length);
  memcpy(with_slash + length, "/", 2);
  return write_pax_if_needed(with_slash, nullptr, 0, info.st_mode, info.st_mtime) &&
         write_header(with_slash, '5', 0, info.st_mode, info.st_mtime, nullptr);
}

bool send_member(int dirfd, const char *name, const char *path, const struct stat &info, void *context) {
  TarState *state = static_cast<TarState *>(context);
  // Answering false only skips a folder's contents. The walk still visits the remaining siblings,
  // and this check keeps them from writing after a failure.
  if (!state->ok) return false;
  if (S_ISDIR(info.st_mode))
    state->ok = send_member_folder(path, info);
  else if (S_ISREG(info.st_mode))
    state->ok = send_member_file(dirfd, name, path);
  else if (S_ISLNK(info.st_mode))
    state->ok = send_member_link(dirfd, name, path, info);
  return state->ok;
}

}  // namespace

bool send_tar(int dirfd, const char *top, long long top_mtime, unsigned top_mode) {
  struct stat top_info = {};
  top_info.st_mtime = static_cast<time_t>(top_mtime);
  top_info.st_mode = top_mode;
  TarState state;
  state.ok = send_member_folder(top, top_info);
  // walk_tree closes dirfd itself, so it is closed here only when the walk never starts.
  if (state.ok) walk_tree(dirfd, top, TreeVisitor{send_member, nullptr, &state});
  else close(dirfd);
  // Two zero blocks mark the end of a tar archive; they are sent only if every member went out.
  static const char end_of_archive[2 * block_size] = {};
  return state.ok && write_out(end_of_archive, sizeof end_of_archive);
}
