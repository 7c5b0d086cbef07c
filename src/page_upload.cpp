// The upload page ("add", "delete"): the upload form, a stored upload's
// arrival line, a removal, and the upload folder's files with their links.
#include "add_choice.h"
#include "channel.h"
#include "extras.h"
#include "html.h"
#include "listing.h"
#include "pages.h"
#include "paths.h"
#include "removal.h"
#include "request.h"
#include "response_forms.h"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// An upload is written to a file of its own run first: ".upload-PID", or,
// when something already stands at that name, ".upload-PID-XXXXXXXX". Such
// names are never listed and never taken as an upload's name.
const char temporary_prefix[] = ".upload-";
const size_t temporary_prefix_length = sizeof temporary_prefix - 1;

bool is_temporary_name(const char *name) { return strncmp(name, temporary_prefix, temporary_prefix_length) == 0; }

// A left-over temporary file goes only when its run cannot still be
// writing it: unchanged this long, and no process of its number alive.
const time_t stale_after_seconds = 600;

// The last component of the browser's file name, or null when it cannot be
// stored: empty, "." or "..", or holding a control character (such a file
// could neither be loaded by the daemon nor logged as one line), or a name
// of the panel's own temporary files.
const char *stored_name(const char *filename) {
  const char *name = filename;
  if (const char *slash = strrchr(name, '/')) name = slash + 1;
  if (const char *backslash = strrchr(name, '\\')) name = backslash + 1;
  if (!*name || strcmp(name, ".") == 0 || strcmp(name, "..") == 0 || is_temporary_name(name)) return nullptr;
  for (const unsigned char *p = reinterpret_cast<const unsigned char *>(name); *p; ++p)
    if (*p < 32 || *p == 127) return nullptr;
  return name;
}

// Whether `data` is a bencoded dictionary with the key "info" whose value
// is a dictionary: the least a torrent file is. Keys of a dictionary come
// in order, so the walk reads the top level only, skipping values.
const unsigned char *skip_value(const unsigned char *p, const unsigned char *end, int depth);

const unsigned char *skip_string(const unsigned char *p, const unsigned char *end, size_t *length) {
  size_t n = 0;
  if (p >= end || *p < '0' || *p > '9') return nullptr;
  while (p < end && *p >= '0' && *p <= '9') {
    if (n > 100000000) return nullptr;
    n = n * 10 + static_cast<size_t>(*p++ - '0');
  }
  if (p >= end || *p != ':' || static_cast<size_t>(end - p - 1) < n) return nullptr;
  *length = n;
  return p + 1 + n;
}

const unsigned char *skip_value(const unsigned char *p, const unsigned char *end, int depth) {
  if (p >= end || depth > 64) return nullptr;
  size_t length;
  switch (*p) {
    case 'i': {
      const unsigned char *e = static_cast<const unsigned char *>(memchr(p, 'e', static_cast<size_t>(end - p)));
      return e && e > p + 1 ? e + 1 : nullptr;
    }
    case 'l':
    case 'd': {
      bool dict = *p == 'd';
      ++p;
      while (p && p < end && *p != 'e') {
        if (dict) p = skip_string(p, end, &length);
        if (p) p = skip_value(p, end, depth + 1);
      }
      return p && p < end ? p + 1 : nullptr;
    }
    default:
      return skip_string(p, end, &length);
  }
}

bool looks_like_torrent(const char *data, size_t size) {
  const unsigned char *p = reinterpret_cast<const unsigned char *>(data), *end = p + size;
  if (size < 2 || *p != 'd' || !skip_value(p, end, 0)) return false;
  ++p;
  while (p < end && *p != 'e') {
    size_t length;
    p = skip_string(p, end, &length);
    if (!p) return false;
    if (length == 4 && memcmp(p - 4, "info", 4) == 0 && p < end && *p == 'd') return true;
    p = skip_value(p, end, 1);
    if (!p) return false;
  }
  return false;
}

// A number nobody can guess; without the kernel's generator (older kernels
// have none) one mixed from the clock, the process and a counter, which is
// enough: a guessed name only makes the next one be tried.
uint32_t unguessable() {
  uint32_t value;
  if (getrandom(&value, sizeof value, GRND_NONBLOCK) == static_cast<ssize_t>(sizeof value)) return value;
  static uint32_t counter;
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  uint64_t mixed = (static_cast<uint64_t>(now.tv_nsec) << 20) ^ static_cast<uint64_t>(now.tv_sec) ^
                   (static_cast<uint64_t>(getpid()) << 40) ^ (++counter * 0x9e3779b97f4a7c15ull);
  mixed ^= mixed >> 31;
  mixed *= 0xbf58476d1ce4e5b9ull;
  return static_cast<uint32_t>(mixed ^ (mixed >> 29));
}

// Creates this run's temporary file in the upload folder, which others may
// write to: always a new file (O_EXCL) and never through a link
// (O_NOFOLLOW), so whatever stands at a name, planted or left over, stays as
// it is and another name is tried. Answers the descriptor, or -1 with errno.
int create_temporary(char (&path)[1024]) {
  long pid = static_cast<long>(getpid());
  for (int attempt = 0; attempt < 32; ++attempt) {
    int length = attempt == 0
                     ? snprintf(path, sizeof path, "%s%s%ld", upload_dir, temporary_prefix, pid)
                     : snprintf(path, sizeof path, "%s%s%ld-%08x", upload_dir, temporary_prefix, pid,
                                static_cast<unsigned>(unguessable()));
    if (length < 0 || length >= static_cast<int>(sizeof path)) {
      errno = ENAMETOOLONG;
      return -1;
    }
    int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd >= 0 || (errno != EEXIST && errno != ELOOP)) return fd;
  }
  errno = EEXIST;
  return -1;
}

// Whether the temporary name `name` ("PID" or "PID-XXXXXXXX" after the
// prefix) belongs to a run that is over: its process is gone. A name of any
// other form is never the panel's, and is left alone.
bool run_is_over(const char *name) {
  const char *digits = name + temporary_prefix_length;
  char *end;
  errno = 0;
  long pid = strtol(digits, &end, 10);
  if (end == digits || *digits < '1' || *digits > '9' || errno != 0 || pid > INT_MAX) return false;
  if (*end == '-') {
    if (strlen(end + 1) != 8 || strspn(end + 1, "0123456789abcdef") != 8) return false;
  } else if (*end) {
    return false;
  }
  return kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
}

// Removes temporary files that runs ended before renaming them left behind
// (a run killed mid-write). Only a regular file of the panel's own user,
// unchanged for a while, whose run is over; the entry itself is removed,
// by its folder's descriptor, so nothing is ever followed.
void sweep_left_over_temporaries() {
  DIR *folder = opendir(upload_dir);
  if (!folder) return;
  int folder_fd = dirfd(folder);
  time_t now = time(nullptr);
  while (struct dirent *entry = readdir(folder)) {
    if (!is_temporary_name(entry->d_name)) continue;
    struct stat info;
    if (fstatat(folder_fd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(info.st_mode) ||
        info.st_uid != geteuid() || now - info.st_mtime < stale_after_seconds || !run_is_over(entry->d_name))
      continue;
    unlinkat(folder_fd, entry->d_name, 0);
  }
  closedir(folder);
}

// Stores the request's upload and writes its arrival line to `out`; with
// `check`, a file that is no torrent is refused with a line saying so.
// Answers the save path when a file was stored (in `filepath`).
bool store_upload(const char *cgi, Text *out, bool check, char (&filepath)[1024]) {
  UploadedFile upload;
  if (!upload_in_request(&upload)) return false;
  const char *filename = upload.filename;
  const char *contenttype = upload.contenttype;

  const char *name = stored_name(filename);
  if (!name) return false;
  int path_length = snprintf(filepath, sizeof filepath, "%s%s", upload_dir, name);
  if (path_length < 0 || path_length >= static_cast<int>(sizeof filepath)) return false;
  if (check && !looks_like_torrent(upload.data, upload.length)) {
    text_add(out, "<p class=\"notice bad\" role=\"status\"><strong>Not stored:</strong> ");
    text_add_html(out, name);
    text_add(out, " is not a torrent file (a torrent file is bencoded, with an info dictionary). "
                  "Choose the .torrent file itself.</p>");
    return false;
  }

  // The bytes are written straight from the decoded body, never copied, to
  // a new file of this run's own in the upload folder, and renamed over the
  // target only once complete: a failed upload leaves an earlier copy of
  // that name untouched, and the daemon never reads a half-written file. A
  // rename replaces a link at the target; it never writes through it.
  char temporary[1024];
  int fd = create_temporary(temporary);
  if (fd < 0)
    qError("File(%s) open(wb) fail. Please make sure CGI(6755) or Directory(777) has right permission.", filepath);
  size_t written = write_all(fd, upload.data, upload.length);
  if (close(fd) != 0 && written == upload.length) written = 0;
  if (written != upload.length) {
    // A partial file (a full USB stick, a file-size limit) is no arrival:
    // remove it.
    unlink(temporary);
    qError("File(%s) write fail. The upload was not saved.", filepath);
  }
  if (rename(temporary, filepath) != 0) {
    unlink(temporary);
    qError("File(%s) open(wb) fail. Please make sure CGI(6755) or Directory(777) has right permission.", filepath);
  }

  char *encoded_path = qURLencode(filepath);
  text_add(out, "<div><a href=\"");
  text_add_html(out, cgi);
  text_add(out, "?action=init&filename=");
  text_add(out, encoded_path);
  text_add(out, "\">");
  text_add_html(out, filename);
  text_printf(out, "</a> (%zu bytes, ", upload.length);
  text_add_html(out, contenttype);
  text_add(out, ") angekommen</div>");
  free(encoded_path);
  return true;
}

// "upload and load": the stored file goes to the daemon at once, stopped
// when the form asks so; its answer is shown under the arrival line.
// Answers the daemon's whole answer (malloc'ed, or null).
char *load_stored(const char *filepath, Text *out) {
  char command[1100];
  add_command(command, sizeof command, filepath);
  int sock = try_command(command);
  if (sock < 0) {
    message_html(out, "Stored, but not loaded: the torrent daemon is not running.", false);
    return nullptr;
  }
  char *reply = nullptr;
  size_t length = 0;
  read_reply(sock, &reply, &length, 4096);
  close(sock);
  char line[1024] = "";
  if (reply) snprintf(line, sizeof line, "%.*s", static_cast<int>(strcspn(reply, "\n")), reply);
  notice_html(out, "init", *line ? line : "no answer from the daemon");
  return reply;
}

// The shipped page's own listing: each file with its load button and a
// removal that asks first.
void list_upload_confirmed(const char *name, const struct stat &, void *context) {
  Text *out = static_cast<Text *>(context);
  char path[1024];
  int n = snprintf(path, sizeof path, "%s%s", upload_dir, name);
  if (n < 0 || n >= static_cast<int>(sizeof path)) return;
  char *encoded = qURLencode(path);
  const char *cgi = script_name();
  text_add(out, "<li><span class=\"file\">");
  text_add_html(out, name);
  text_add(out, "</span> <a class=\"btn main\" href=\"");
  text_add_html(out, cgi);
  text_add(out, "?action=init&amp;filename=");
  text_add(out, encoded);
  text_add(out, "\" aria-label=\"Load ");
  text_add_html(out, name);
  text_add(out, "\">Load</a> <a class=\"btn close\" href=\"");
  text_add_html(out, cgi);
  text_add(out, "?action=confirm&amp;what=upload&amp;filename=");
  text_add(out, encoded);
  text_add(out, "\" aria-label=\"Remove ");
  text_add_html(out, name);
  text_add(out, "\">Remove</a></li>");
  free(encoded);
}

void skip_folders(const char *name, const struct stat &info, void *context) {
  if (!S_ISDIR(info.st_mode) && !is_temporary_name(name)) list_upload_confirmed(name, info, context);
}

void write_link(const char *cgi, const char *action, const char *encoded_name) {
  fputs("<a href=\"", stdout);
  html_write(stdout, cgi);
  printf("?action=%s&filename=", action);
  html_write(stdout, upload_dir);
  fputs(encoded_name, stdout);
  fputs("\">", stdout);
}

// One uploaded file: its load link and its removal link. An upload still
// being written (or left half-written) is no torrent file yet.
void list_upload(const char *name, const struct stat &, const char *cgi) {
  if (is_temporary_name(name)) return;
  char *encoded_name = qURLencode(name);
  write_link(cgi, "init", encoded_name);
  html_write(stdout, name);
  fputs("</a>", stdout);
  write_link(cgi, "delete", encoded_name);
  fputs(" [DEL]</a><br>", stdout);
  free(encoded_name);
}

}  // namespace

bool upload_in_request(UploadedFile *upload) {
  // Everything about the file comes from its own part: a value of the same
  // name in the query string or a cookie must not cut it short or rename it.
  return uploaded_file("binary", upload) && upload->length != 0;
}

void upload_page(const char *action) {
  const char *filename = qValueDefault("", "filename");
  const char *cgi = script_name();
  // The shipped form says "check": the upload is then checked, stored (and
  // loaded, when asked) first, and its outcome shown at the top of the page.
  bool ours = strcmp(qValueDefault("", "check"), "1") == 0;
  Text outcome;
  char filepath[1024];
  if (ours && store_upload(cgi, &outcome, true, filepath) && strcmp(qValueDefault("", "load"), "1") == 0) {
    char *reply = load_stored(filepath, &outcome);
    char id[16];
    // Its files are chosen on its details page before it starts.
    if (choose_files_asked() && added_id(reply, id, sizeof id)) {
      after_add(reply);
      free(reply);
      text_free(&outcome);
      return;
    }
    free(reply);
  }
  qContentType("text/html");
  Q_Entry *args = html_arg_add(nullptr, "${CGI}", cgi);
  removal_notice_html(&outcome, upload_dir, "torrent file");
  sweep_left_over_temporaries();
  args = sed_arg_put(args, "${NOTICE}", text_str(&outcome), outcome.length);
  Text uploads;
  if (template_mentions("tmpl/add.tmpl", "${UPLOADS}")) {
    for_each_entry(upload_dir, true, skip_folders, &uploads);
    if (!uploads.length) text_add(&uploads, "<li class=\"none\">No torrent files yet.</li>");
  }
  args = sed_arg_put(args, "${UPLOADS}", text_str(&uploads), uploads.length);
  args = in_force_arg(args, "tmpl/add.tmpl", cgi, "add");
  qSedFile(args, "tmpl/add.tmpl", stdout);
  qSedArgFree(args);
  text_free(&uploads);

  if (!ours) {
    text_free(&outcome);
    store_upload(cgi, &outcome, false, filepath);
    fputs(text_str(&outcome), stdout);
  }
  text_free(&outcome);
  if (strcmp(action, "delete") == 0) remove_upload(filename);
  for_each_file(upload_dir, list_upload, cgi);
  fputs("</body></html>", stdout);
}
