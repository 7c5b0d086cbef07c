// The upload page ("add", "delete"): the upload form, a stored upload's
// arrival line, a removal, and the upload folder's files with their links.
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

void store_upload(const char *cgi) {
  UploadedFile upload;
  if (!upload_in_request(&upload)) return;
  const char *filename = upload.filename;
  const char *contenttype = upload.contenttype;

  const char *name = stored_name(filename);
  if (!name) return;
  char filepath[1024];
  int path_length = snprintf(filepath, sizeof filepath, "%s%s", upload_dir, name);
  if (path_length < 0 || path_length >= static_cast<int>(sizeof filepath)) return;

  // The bytes are written straight from the decoded body, never copied, to
  // a name of this run's own in the upload folder, and renamed over the
  // target only once complete: a failed upload leaves an earlier copy of
  // that name untouched, and the daemon never reads a half-written file.
  char temporary[1024];
  int temporary_length =
      snprintf(temporary, sizeof temporary, "%s.upload-%ld", upload_dir, static_cast<long>(getpid()));
  if (temporary_length < 0 || temporary_length >= static_cast<int>(sizeof temporary)) return;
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
  fputs("<div><a href=\"", stdout);
  html_write(stdout, cgi);
  fputs("?action=init&filename=", stdout);
  fputs(encoded_path, stdout);
  fputs("\">", stdout);
  html_write(stdout, filename);
  printf("</a> (%zu bytes, ", upload.length);
  html_write(stdout, contenttype);
  fputs(") angekommen</div>", stdout);
  free(encoded_path);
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
  qSedFile(args, "tmpl/add.tmpl", stdout);
  qSedArgFree(args);

  store_upload(cgi);
  if (strcmp(action, "delete") == 0) remove_upload(filename);
  for_each_file(upload_dir, list_upload, cgi);
  fputs("</body></html>", stdout);
}
