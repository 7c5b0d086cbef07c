// "finished": every entry of the completed folder, files and folders alike,
// newest first, each with its size (a folder's total), its date, a download
// link and a removal link that asks first (page_confirm.cpp).
#include "channel.h"
#include "extras.h"
#include "format.h"
#include "html.h"
#include "listing.h"
#include "pages.h"
#include "paths.h"
#include "removal.h"
#include "request.h"
#include "response_forms.h"
#include "text.h"
#include "tree.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <unistd.h>

namespace {

struct Finished {
  int64_t mtime;
  uint64_t size;
  bool folder;
  char name[1];  // allocated to the name's length
};

struct FinishedList {
  Finished **entries = nullptr;
  size_t count = 0, room = 0;
};

// Only what can be downloaded is listed: regular files and folders, never a
// link (the download refuses links).
void collect(const char *name, const struct stat &info, void *context) {
  if (!S_ISREG(info.st_mode) && !S_ISDIR(info.st_mode)) return;
  FinishedList *list = static_cast<FinishedList *>(context);
  if (list->count == list->room) {
    size_t room = list->room ? list->room * 2 : 32;
    void *grown = realloc(list->entries, room * sizeof *list->entries);
    if (!grown) qError("Out of memory.");
    list->entries = static_cast<Finished **>(grown);
    list->room = room;
  }
  size_t length = strlen(name);
  Finished *entry = static_cast<Finished *>(malloc(sizeof(Finished) + length));
  if (!entry) qError("Out of memory.");
  entry->mtime = static_cast<int64_t>(info.st_mtime);
  entry->folder = S_ISDIR(info.st_mode);
  entry->size = static_cast<uint64_t>(info.st_size);
  memcpy(entry->name, name, length + 1);
  list->entries[list->count++] = entry;
}

// Newest first; entries of the same time by name, so the order is stable.
int newest_first(const void *a, const void *b) {
  const Finished *x = *static_cast<Finished *const *>(a), *y = *static_cast<Finished *const *>(b);
  if (x->mtime != y->mtime) return x->mtime > y->mtime ? -1 : 1;
  return strcmp(x->name, y->name);
}

void render_entry(const Finished &entry, const char *cgi, int completed_fd) {
  char buf[1024];
  Q_Entry *args = html_arg_add(nullptr, "${CGI}", cgi);
  args = html_arg_add(args, "${NAME}", entry.name);
  int length = snprintf(buf, sizeof buf, "%s%s", completed_dir, entry.name);
  if (length < 0 || length >= static_cast<int>(sizeof buf)) {
    qSedArgFree(args);
    return;
  }
  char *encoded = qURLencode(buf);
  args = html_arg_add(args, "${FILENAME}", encoded);
  uint64_t size = entry.folder ? folder_size(completed_fd, entry.name) : entry.size;
  args = sed_arg_put(args, "${SIZE}", format_bytes(buf, size), strlen(buf));
  time_t tt = static_cast<time_t>(entry.mtime);
  struct tm ft;
  if (localtime_r(&tt, &ft))
    snprintf(buf, sizeof buf, "%d.%d.%d %02d:%02d", ft.tm_mday, ft.tm_mon + 1, ft.tm_year + 1900, ft.tm_hour,
             ft.tm_min);
  else
    buf[0] = '\0';
  args = sed_arg_put(args, "${DATE}", buf, strlen(buf));
  const char *kind = entry.folder ? "folder" : "file";
  args = sed_arg_put(args, "${KIND}", kind, strlen(kind));
  // A folder's files, each downloadable on its own.
  Text files;
  if (entry.folder) {
    text_add(&files, "<a class=\"btn\" href=\"");
    text_add_html(&files, cgi);
    text_add(&files, "?action=folder&amp;filename=");
    text_add(&files, encoded);
    text_add(&files, "\" aria-label=\"Files of ");
    text_add_html(&files, entry.name);
    text_add(&files, "\">Files</a> ");
  }
  args = sed_arg_put(args, "${FILESLINK}", text_str(&files), files.length);
  text_free(&files);
  if (!qSedFile(args, "tmpl/finished_entry.tmpl", stdout)) {
    // Without its template an entry is still a working download link.
    fputs("<div><a href=\"", stdout);
    html_write(stdout, cgi);
    fputs("?action=download&amp;filename=", stdout);
    html_write(stdout, encoded);
    fputs("\">", stdout);
    html_write(stdout, entry.name);
    fputs("</a></div>", stdout);
  }
  free(encoded);
  qSedArgFree(args);
}

// The download folder's entries that no torrent owns, as the daemon lists
// them ("orphan SIZE NAME"), each with a removal that asks first.
void list_orphans(Text *out, const char *cgi) {
  int sock = try_side_command("orphans");
  if (sock < 0) return;
  char *reply = nullptr;
  size_t length = 0;
  read_reply(sock, &reply, &length, 1u << 20);
  close(sock);
  for (char *line = reply; *line;) {
    char *end = strchr(line, '\n');
    if (end) *end = '\0';
    const char *f[3];
    if (split_fields(line, f, 3) == 3 && strcmp(f[0], "orphan") == 0) {
      char size[32];
      format_bytes(size, strtoull(f[1], nullptr, 10));
      char *encoded = qURLencode(f[2]);
      text_add(out, "<li><span class=\"file\">");
      text_add_html(out, f[2]);
      text_printf(out, "</span> <span class=\"size\">(%s)</span> <a class=\"btn close\" href=\"", size);
      text_add_html(out, cgi);
      text_add(out, "?action=confirm&amp;what=orphan&amp;name=");
      text_add(out, encoded);
      text_add(out, "\" aria-label=\"Delete ");
      text_add_html(out, f[2]);
      text_add(out, "\">Delete</a></li>");
      free(encoded);
    }
    if (!end) break;
    line = end + 1;
  }
  free(reply);
}

// The finished page's placeholders beyond "${CGI}": the outcome of the last
// removal (a code in the redirect's address; a removal of left-over data
// left its answer with the daemon), the storage's space, the orphans.
Q_Entry *finished_extras(Q_Entry *args, const char *cgi) {
  Text t;
  removal_notice_html(&t, completed_dir, "finished download");
  if (!strcmp(qValueDefault("", "notice"), "orphandel")) {
    Summary summary;
    summary_fetch(&summary);
    if (summary.notice_verb && !strcmp(summary.notice_verb, "orphandel"))
      notice_html(&t, summary.notice_verb, summary.notice_text);
    summary_free(&summary);
  }
  args = sed_arg_put(args, "${NOTICE}", text_str(&t), t.length);
  text_free(&t);
  storage_html(&t, completed_dir);
  args = sed_arg_put(args, "${STORAGE}", text_str(&t), t.length);
  text_free(&t);
  if (template_mentions("tmpl/finished_footer.tmpl", "${ORPHANS}")) list_orphans(&t, cgi);
  args = sed_arg_put(args, "${ORPHANS}", text_str(&t), t.length);
  text_free(&t);
  return args;
}

}  // namespace

void finished_page(const char *) {
  qContentType("text/html");
  const char *cgi = script_name();
  Q_Entry *args = html_arg_add(nullptr, "${CGI}", cgi);
  args = finished_extras(args, cgi);
  args = in_force_arg(args, "tmpl/finished.tmpl", cgi, "finished");
  qSedFile(args, "tmpl/finished.tmpl", stdout);

  FinishedList list;
  for_each_entry(completed_dir, false, collect, &list);
  if (list.count > 1) qsort(list.entries, list.count, sizeof *list.entries, newest_first);
  tzset();
  int completed_fd = open(completed_dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  for (size_t i = 0; i < list.count; ++i) {
    render_entry(*list.entries[i], cgi, completed_fd);
    free(list.entries[i]);
  }
  free(list.entries);
  if (completed_fd >= 0) close(completed_fd);

  qSedFile(args, "tmpl/finished_footer.tmpl", stdout);
  qSedArgFree(args);
}

