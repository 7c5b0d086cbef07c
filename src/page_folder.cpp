// "folder": the files of one finished folder, each by its path inside it,
// with its size and its own download link (the whole folder stays one .tar
// on the finished page). The folder is walked without following a link, so
// a link planted in it is neither listed nor followed.
#include "extras.h"
#include "format.h"
#include "html.h"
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
#include <fcntl.h>
#include <unistd.h>

namespace {

// The path lives in the same allocation as the size, so one free releases both.
struct Member {
  uint64_t size;
  char path[1];  // allocated to the path's length
};

// Holds pointers, so growing or sorting the list moves only those and not the members. Nothing
// here frees them: folder_page does, entry by entry and then the array.
struct Members {
  Member **entries = nullptr;
  size_t count = 0, room = 0;
};

// Called by walk_tree for what it meets; the context is the Members list to fill. Only regular
// files are recorded.
bool collect(int, const char *, const char *path, const struct stat &info, void *context) {
  // Answers true for a directory and false for anything else that is not a regular file, such as a
  // link, which is left out of the list.
  if (!S_ISREG(info.st_mode)) return S_ISDIR(info.st_mode);
  Members *list = static_cast<Members *>(context);
  if (list->count == list->room) {
    // Doubling (64, 128, 256) keeps the number of reallocations small in a large folder.
    size_t room = list->room ? list->room * 2 : 64;
    void *grown = realloc(list->entries, room * sizeof *list->entries);
    if (!grown) qError("Out of memory.");
    list->entries = static_cast<Member **>(grown);
    list->room = room;
  }
  size_t length = strlen(path);
  // The one byte of path inside Member already covers the terminator, so adding the bare length
  // leaves room for length + 1 bytes.
  Member *member = static_cast<Member *>(malloc(sizeof(Member) + length));
  if (!member) qError("Out of memory.");
  member->size = static_cast<uint64_t>(info.st_size);
  memcpy(member->path, path, length + 1);
  list->entries[list->count++] = member;
  return false;
}

// qsort hands over pointers to the array's elements, which are pointers themselves, hence the
// double indirection. The order is by byte value: "B" comes before "a", and "cd.txt" before
// "cd/01".
int by_path(const void *a, const void *b) {
  return strcmp((*static_cast<Member *const *>(a))->path, (*static_cast<Member *const *>(b))->path);
}

// The path is needed in two forms: HTML-escaped where it is shown, URL-encoded in the link. The
// folder arrives already encoded, as it is the same for every row.
void member_row(Text *out, const char *cgi, const char *encoded_folder, const Member &member) {
  char size[64];
  char *encoded = qURLencode(member.path);
  text_add(out, "<tr class=\"file\"><td class=\"name path\" data-label=\"file\">");
  text_add_html(out, member.path);
  text_add(out, "</td><td class=\"num\" data-label=\"Size\">");
  text_add(out, format_bytes(size, member.size));
  text_add(out, "</td><td class=\"actions\"><a class=\"btn main\" href=\"");
  text_add_html(out, cgi);
  text_add(out, "?action=download&amp;filename=");
  text_add(out, encoded_folder);
  text_add(out, "&amp;file=");
  text_add(out, encoded);
  text_add(out, "\" download aria-label=\"Download ");
  text_add_html(out, member.path);
  text_add(out, "\">Download</a></td></tr>");
  free(encoded);
}

}  // namespace

void folder_page(const char *) {
  const char *path = qValueDefault("", "filename");
  const char *cgi = script_name();
  // The path comes from the request, so removal_name_ok must accept it before anything is opened.
  // O_NOFOLLOW then refuses a link as the last component, and O_DIRECTORY a plain file.
  int fd = removal_name_ok(completed_dir, path) ? open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC) : -1;
  if (fd < 0) {
    // The status line has to precede qContentType, which ends the CGI headers.
    fputs("Status: 404 Not Found\n", stdout);
    qContentType("text/html");
    fputs("<html><body><p>No such finished folder.</p></body></html>", stdout);
    return;
  }
  Members list;
  walk_tree(fd, "", TreeVisitor{collect, nullptr, &list});
  if (list.count > 1) qsort(list.entries, list.count, sizeof *list.entries, by_path);

  char *encoded_folder = qURLencode(path);
  Text rows;
  for (size_t i = 0; i < list.count; ++i) {
    member_row(&rows, cgi, encoded_folder, *list.entries[i]);
    // The row holds its own copy of the text, so the member can go at once.
    free(list.entries[i]);
  }
  free(list.entries);
  if (!list.count) text_add(&rows, "<tr><td colspan=\"3\">No files in this folder.</td></tr>");

  qContentType("text/html");
  Q_Entry *args = html_arg_add(nullptr, "${CGI}", cgi);
  // Skips the directory so that only the folder's name is shown. This relies on path starting with
  // completed_dir; a path removal_name_ok refused never gets this far.
  args = html_arg_add(args, "${NAME}", path + strlen(completed_dir));
  args = html_arg_add(args, "${FILENAME}", encoded_folder);
  args = sed_arg_put(args, "${MEMBERS}", text_str(&rows), rows.length);
  args = in_force_arg(args, "tmpl/folder.tmpl", cgi, "finished");
  if (!qSedFile(args, "tmpl/folder.tmpl", stdout)) qError("Template not found!");
  qSedArgFree(args);
  text_free(&rows);
  free(encoded_folder);
}
