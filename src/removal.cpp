#include "removal.h"

#include "paths.h"
#include "tree.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

bool removal_name_ok(const char *folder, const char *path) {
  size_t folder_length = strlen(folder);
  if (strncmp(path, folder, folder_length) != 0) return false;
  const char *rest = path + folder_length;
  if (!*rest || strcmp(rest, ".") == 0 || strcmp(rest, "..") == 0) return false;
  return strpbrk(rest, "/\n\r") == nullptr;
}

// A router loses power without warning and its stick may be FAT: a removal
// the page reports done is on the stick first, the log's record and the
// folder entries alike.
static void sync_folder_of(const char *path) {
  const char *slash = strrchr(path, '/');
  if (!slash) return;
  size_t length = slash == path ? 1 : static_cast<size_t>(slash - path);
  char *folder = static_cast<char *>(malloc(length + 1));
  if (!folder) return;
  memcpy(folder, path, length);
  folder[length] = '\0';
  int fd = open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  free(folder);
  if (fd < 0) return;
  fsync(fd);
  close(fd);
}

void log_removal(const char *tag, const char *path) {
  // One write on a descriptor opened for appending puts the whole record at
  // the end at once, so records of runs at the same time never interleave.
  // A link planted at the log's name is refused rather than followed, so
  // the web server's user cannot be made to append to another file.
  int fd = open(deletion_log_path, O_RDWR | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return;
  size_t tag_length = strlen(tag), path_length = strlen(path);
  size_t length = tag_length + 1 + path_length + 1;
  char *record = static_cast<char *>(malloc(length));
  if (record) {
    memcpy(record, tag, tag_length);
    record[tag_length] = ' ';
    memcpy(record + tag_length + 1, path, path_length);
    record[length - 1] = '\n';
    ssize_t written = write(fd, record, length);
    if (written > 0 && static_cast<size_t>(written) < length) {
      // A full stick cut the record: take its start back, so the log holds
      // only whole lines and the next record does not continue this one.
      // The descriptor's offset stands right after the bytes this write put
      // at the end, whatever other runs appended before.
      off_t after = lseek(fd, 0, SEEK_CUR);
      if (after >= written) {
        int ignored = ftruncate(fd, after - written);
        (void)ignored;
      }
    }
    free(record);
  }
  fsync(fd);
  close(fd);
  sync_folder_of(deletion_log_path);
}

// Held open while its entry goes, a file keeps its clusters until the
// folder is synced: on FAT, a sync by the daemon in between would otherwise
// write the freed clusters before the entry's removal, and a power cut then
// leaves an entry pointing at free clusters (Linux mounts that read-only).
static void unlink_synced(const char *path) {
  int held = open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (unlink(path) == 0) sync_folder_of(path);
  if (held >= 0) close(held);
}

void remove_download(const char *path) {
  if (!removal_name_ok(completed_dir, path)) return;
  log_removal("DEL", path);
  unlink_synced(path);
}

void remove_finished(const char *path) {
  if (!removal_name_ok(completed_dir, path)) return;
  log_removal("DEL", path);
  struct stat info;
  if (lstat(path, &info) != 0) return;
  if (S_ISDIR(info.st_mode)) {
    remove_folder(path);
    sync_folder_of(path);
  } else {
    unlink_synced(path);
  }
}

bool remove_upload_file(const char *name) {
  if (!removal_name_ok(upload_dir, name)) return false;
  unlink_synced(name);
  log_removal("CGI", name);
  return true;
}

void remove_upload(const char *name) {
  if (!remove_upload_file(name)) fputs("Invalid command\n", stdout);
}
