// Every removal the shipped pages offer asks first: "confirm" names what
// goes and posts the choice to an action that changes something and then
// sends the browser to a clean address (post/redirect/get), so neither a
// reload nor the history repeats it. The dispatcher lets those actions run
// only for a POST whose body names them, and they read the body alone. The
// address they lead to carries the outcome as a code, never as text: any
// link can carry an address, so the page it opens must not take words from
// it.
#include "channel.h"
#include "extras.h"
#include "format.h"
#include "html.h"
#include "pages.h"
#include "paths.h"
#include "removal.h"
#include "request.h"
#include "response_forms.h"
#include "status_stream.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace {

bool valid_id(const char *id) { return *id && strlen(id) <= 10 && strspn(id, "0123456789") == strlen(id); }

const char *last_component(const char *path) {
  const char *slash = strrchr(path, '/');
  return slash ? slash + 1 : path;
}

// A held torrent found in the status stream, by identifier or by name.
struct Found {
  bool found = false;
  char id[16] = "";
  char name[1024] = "";
  int status = 0;
  int error = 0;
  float progress = 0;
};

// Reads the status stream (when the daemon answers at all) looking for the
// torrent `id`, or else for one named `name`.
Found find_torrent(const char *id, const char *name) {
  Found result;
  int sock = try_side_command("status");
  if (sock < 0) return result;
  FILE *fp = fdopen(sock, "r");
  if (!fp) {
    close(sock);
    return result;
  }
  static fl_stat_t stat;
  static fl_info_t info;
  while (read_status_entry(fp, &stat, &info)) {
    char this_id[16];
    snprintf(this_id, sizeof this_id, "%u", torrent_id(&info));
    size_t length = text_length(info.name);
    bool by_id = id && strcmp(id, this_id) == 0;
    bool by_name = name && length == strlen(name) && memcmp(info.name, name, length) == 0;
    if (by_id || by_name) {
      result.found = true;
      snprintf(result.id, sizeof result.id, "%s", this_id);
      memcpy(result.name, info.name, length < sizeof result.name ? length : sizeof result.name - 1);
      result.status = stat.status;
      result.error = stat.error;
      result.progress = stat.progress;
      break;
    }
  }
  fclose(fp);
  return result;
}

void hidden(Text *form, const char *name, const char *value) {
  text_printf(form, "<input type=\"hidden\" name=\"%s\" value=\"", name);
  text_add_html(form, value);
  text_add(form, "\">");
}

void button(Text *form, const char *name, const char *value, const char *label, bool danger) {
  text_add(form, danger ? "<button class=\"danger\" type=\"submit\"" : "<button class=\"main\" type=\"submit\"");
  if (name) text_printf(form, " name=\"%s\" value=\"%s\"", name, value);
  text_printf(form, ">%s</button> ", label);
}

// The question page: a title, what goes, the form's fields and buttons, and
// where Cancel leads.
void ask(const char *title, const Text &what, const Text &form, const char *cancel_query) {
  const char *cgi = script_name();
  qContentType("text/html");
  Q_Entry *args = html_arg_add(nullptr, "${CGI}", cgi);
  args = html_arg_add(args, "${TITLE}", title);
  args = sed_arg_put(args, "${WHAT}", text_str(&what), what.length);
  args = sed_arg_put(args, "${FIELDS}", text_str(&form), form.length);
  Text cancel;
  text_add_html(&cancel, cgi);
  text_add(&cancel, cancel_query);
  args = sed_arg_put(args, "${CANCEL}", text_str(&cancel), cancel.length);
  text_free(&cancel);
  args = in_force_arg(args, "tmpl/confirm.tmpl", cgi, "");
  if (!qSedFile(args, "tmpl/confirm.tmpl", stdout)) qError("Template not found!");
  qSedArgFree(args);
}

void ask_close(const char *id) {
  Text what, form;
  Found t = valid_id(id) ? find_torrent(id, nullptr) : Found{};
  if (!t.found) {
    message_html(&what, "The daemon holds no torrent with this identifier (any more): nothing to close.", false);
    ask("Close a torrent", what, form, "");
  } else {
    // A finished torrent's data has gone to the completed folder, where a
    // close leaves it: it is removed from the finished page, not here.
    bool finished = !t.error && (t.status == FL_STATUS_SEED || t.status == FL_STATUS_LIMIT || t.progress >= 1.0f);
    text_add(&what, "<p>The torrent <strong>");
    text_add_html(&what, t.name);
    hidden(&form, "action", "closetorrent");
    hidden(&form, "id", t.id);
    if (finished) {
      text_add(&what, "</strong> leaves the daemon: it stops seeding and is no longer listed. Its data is finished "
                      "and stays among the <a href=\"");
      text_add_html(&what, script_name());
      text_add(&what, "?action=finished\">finished downloads</a>, where it can be removed.</p>");
      button(&form, "data", "keep", "Close the torrent", false);
    } else {
      text_add(&what, "</strong> leaves the daemon: it stops and is no longer listed. What it downloaded so far can "
                      "stay in the download folder (to load the torrent again later) or be deleted now.</p>");
      button(&form, "data", "keep", "Close and keep the data", false);
      button(&form, "data", "delete", "Close and delete its partial data", true);
    }
    ask("Close a torrent", what, form, "");
  }
  text_free(&what);
  text_free(&form);
}

void ask_finished(const char *path) {
  Text what, form;
  struct stat info;
  if (!removal_name_ok(completed_dir, path) || lstat(path, &info) != 0) {
    message_html(&what, "There is no such finished download (any more): nothing to remove.", false);
    ask("Remove a finished download", what, form, "?action=finished");
  } else {
    const char *name = last_component(path);
    text_add(&what, "<p><strong>");
    text_add_html(&what, name);
    text_add(&what, S_ISDIR(info.st_mode) ? "</strong> (a folder, with everything in it)"
                                          : "</strong>");
    text_add(&what, " is deleted from the storage for good.</p>");
    hidden(&form, "action", "finisheddel");
    hidden(&form, "filename", path);
    Found seeding = find_torrent(nullptr, name);
    if (seeding.found) {
      text_add(&what, "<p>The daemon still holds its torrent");
      text_add(&what, seeding.status == FL_STATUS_SEED && !seeding.error ? ", which seeds it" : "");
      text_add(&what, ". Without the data it would show an error, so close it as well.</p>");
      text_add(&form, "<p><label><input type=\"checkbox\" name=\"closeid\" value=\"");
      text_add(&form, seeding.id);
      text_add(&form, "\" checked> Also close the torrent <strong>");
      text_add_html(&form, seeding.name);
      text_add(&form, "</strong></label></p>");
    }
    button(&form, nullptr, nullptr, "Remove for good", true);
    ask("Remove a finished download", what, form, "?action=finished");
  }
  text_free(&what);
  text_free(&form);
}

void ask_upload(const char *path) {
  Text what, form;
  if (!removal_name_ok(upload_dir, path)) {
    message_html(&what, "There is no such torrent file in the upload folder: nothing to remove.", false);
  } else {
    text_add(&what, "<p>The torrent file <strong>");
    text_add_html(&what, last_component(path));
    text_add(&what, "</strong> is deleted from the upload folder. A torrent loaded from it stays in the daemon.</p>");
    hidden(&form, "action", "removeupload");
    hidden(&form, "filename", path);
    button(&form, nullptr, nullptr, "Remove the file", true);
  }
  ask("Remove a torrent file", what, form, "?action=add");
  text_free(&what);
  text_free(&form);
}

void ask_orphan(const char *name) {
  Text what, form;
  text_add(&what, "<p><strong>");
  text_add_html(&what, name);
  text_add(&what, "</strong> in the download folder belongs to no torrent the daemon holds. It is deleted for good, "
                  "with everything in it.</p>");
  hidden(&form, "action", "removeorphan");
  hidden(&form, "name", name);
  button(&form, nullptr, nullptr, "Delete the left-over data", true);
  ask("Delete left-over data", what, form, "?action=finished");
  text_free(&what);
  text_free(&form);
}

// The panel's address with `query` and the URL-encoded `value` appended.
void redirect_with(const char *query, const char *value) {
  const char *cgi = script_name();
  char *encoded = qURLencode(value);
  size_t size = strlen(cgi) + strlen(query) + strlen(encoded) + 1;
  char *location = static_cast<char *>(malloc(size));
  if (!location) qError("Out of memory.");
  snprintf(location, size, "%s%s%s", cgi, query, encoded);
  _qRedirect(location);
  free(location);
  free(encoded);
}

// Sends one command and waits for its answer (bounded), which the daemon
// then holds for the next page; answers the reply's first line.
void command_and_wait(const char *command, char *first_line, size_t size) {
  finish_command(send_command(command), first_line, size);
}

// The outcome of a removal of `path`, for the address of the page that
// follows: whether the entry is gone, and if not, its name, which that page
// shows only while the entry is still there.
void redirect_after_removal(const char *page, const char *path) {
  struct stat info;
  if (lstat(path, &info) != 0) {
    char query[64];
    snprintf(query, sizeof query, "?action=%s&notice=removed", page);
    redirect_with(query, "");
  } else {
    char query[64];
    snprintf(query, sizeof query, "?action=%s&notice=notremoved&name=", page);
    redirect_with(query, last_component(path));
  }
}

}  // namespace

void confirm_page(const char *) {
  const char *what = qValueDefault("", "what");
  if (!strcmp(what, "close"))
    ask_close(qValueDefault("", "id"));
  else if (!strcmp(what, "finished"))
    ask_finished(qValueDefault("", "filename"));
  else if (!strcmp(what, "upload"))
    ask_upload(qValueDefault("", "filename"));
  else if (!strcmp(what, "orphan"))
    ask_orphan(qValueDefault("", "name"));
  else
    _qRedirect(script_name());
}

void closetorrent_page(const char *) {
  const char *id = qValueDefault("", "id");
  if (valid_id(id)) {
    char command[64], line[256];
    snprintf(command, sizeof command, "%s %s", strcmp(qValueDefault("", "data"), "delete") ? "close" : "purge", id);
    command_and_wait(command, line, sizeof line);
  }
  _qRedirect(script_name());
}

// "finisheddel": removes the file or folder (closing the torrent that seeds
// it when asked) and shows the finished page at a clean address.
void finisheddel_page(const char *) {
  const char *path = qValueDefault("", "filename");
  const char *close_id = qValueDefault("", "closeid");
  if (valid_id(close_id)) {
    char command[64];
    snprintf(command, sizeof command, "close %s", close_id);
    int sock = try_command(command);
    if (sock >= 0) finish_command(sock, nullptr, 0);
  }
  if (!removal_name_ok(completed_dir, path)) return _qRedirect(script_name());
  remove_finished(path);
  redirect_after_removal("finished", path);
}

void removeupload_page(const char *) {
  const char *path = qValueDefault("", "filename");
  if (!remove_upload_file(path)) return redirect_with("?action=add", "");
  redirect_after_removal("add", path);
}

// The daemon holds its answer for the next page, which shows it from there:
// the address only says that there is one to ask for.
void removeorphan_page(const char *) {
  const char *name = qValueDefault("", "name");
  if (*name && is_command_text(name) && strlen(name) < 900) {
    char command[1024], line[256];
    snprintf(command, sizeof command, "orphandel %s", name);
    command_and_wait(command, line, sizeof line);
    return redirect_with("?action=finished&notice=orphandel", "");
  }
  redirect_with("?action=finished", "");
}
