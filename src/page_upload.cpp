// The upload page ("add", "delete"): the upload form, a stored upload's
// arrival line, a removal, and the upload folder's files with their links.
#include "channel.h"
#include "extras.h"
#include "html.h"
#include "listing.h"
#include "pages.h"
#include "paths.h"
#include "removal.h"
#include "request.h"
#include "response_forms.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace {

// The last component of the browser's file name, or null when it cannot be
// stored: empty, "." or "..", or holding a control character (such a file
// could neither be loaded by the daemon nor logged as one line).
const char *stored_name(const char *filename) {
  const char *name = filename;
  if (const char *slash = strrchr(name, '/')) name = slash + 1;
  if (const char *backslash = strrchr(name, '\\')) name = backslash + 1;
  if (!*name || strcmp(name, ".") == 0 || strcmp(name, "..") == 0) return nullptr;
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
  // a name of this run's own in the upload folder, and renamed over the
  // target only once complete: a failed upload leaves an earlier copy of
  // that name untouched, and the daemon never reads a half-written file.
  char temporary[1024];
  int temporary_length =
      snprintf(temporary, sizeof temporary, "%s.upload-%ld", upload_dir, static_cast<long>(getpid()));
  if (temporary_length < 0 || temporary_length >= static_cast<int>(sizeof temporary)) return false;
  long written = qSaveStr(upload.data, upload.length, temporary, "wb");
  if (written >= 0 && static_cast<size_t>(written) != upload.length) {
    // A partial file (a full USB stick, say) is no arrival: remove it.
    unlink(temporary);
    qError("File(%s) write fail. The upload was not saved.", filepath);
  }
  if (written < 0 || rename(temporary, filepath) != 0) {
    if (written >= 0) unlink(temporary);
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

// "upload and load": the stored file goes to the daemon at once; its answer
// is shown under the arrival line.
void load_stored(const char *filepath, Text *out) {
  char command[1100];
  snprintf(command, sizeof command, "init %s", filepath);
  int sock = try_command(command);
  if (sock < 0) {
    message_html(out, "Stored, but not loaded: the torrent daemon is not running.", false);
    return;
  }
  char reply[1024];
  finish_command(sock, reply, sizeof reply);
  notice_html(out, "init", *reply ? reply : "no answer from the daemon");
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
  if (!S_ISDIR(info.st_mode)) list_upload_confirmed(name, info, context);
}

void write_link(const char *cgi, const char *action, const char *encoded_name) {
  fputs("<a href=\"", stdout);
  html_write(stdout, cgi);
  printf("?action=%s&filename=", action);
  html_write(stdout, upload_dir);
  fputs(encoded_name, stdout);
  fputs("\">", stdout);
}

// One uploaded file: its load link and its removal link.
void list_upload(const char *name, const struct stat &, const char *cgi) {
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
  qContentType("text/html");
  const char *cgi = script_name();
  Q_Entry *args = html_arg_add(nullptr, "${CGI}", cgi);
  // The shipped form says "check": the upload is then checked, stored (and
  // loaded, when asked) first, and its outcome shown at the top of the page.
  bool ours = strcmp(qValueDefault("", "check"), "1") == 0;
  Text outcome;
  char filepath[1024];
  if (ours && store_upload(cgi, &outcome, true, filepath) && strcmp(qValueDefault("", "load"), "1") == 0)
    load_stored(filepath, &outcome);
  const char *removed = qValueDefault("", "removed");
  if (*removed) {
    text_add(&outcome, "<p class=\"notice good\" role=\"status\"><strong>Removed:</strong> ");
    text_add_html(&outcome, removed);
    text_add(&outcome, "</p>");
  }
  args = sed_arg_put(args, "${NOTICE}", text_str(&outcome), outcome.length);
  Text uploads;
  if (template_mentions("tmpl/add.tmpl", "${UPLOADS}")) {
    for_each_entry(upload_dir, true, skip_folders, &uploads);
    if (!uploads.length) text_add(&uploads, "<li class=\"none\">No torrent files yet.</li>");
  }
  args = sed_arg_put(args, "${UPLOADS}", text_str(&uploads), uploads.length);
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
