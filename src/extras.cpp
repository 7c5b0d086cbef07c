#include "extras.h"

#include "channel.h"
#include "format.h"
#include "html.h"
#include "removal.h"
#include "request.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

bool template_mentions(const char *path, const char *placeholder) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  // Templates are small; a placeholder beyond the first 64 KiB is not looked for.
  static char content[65536];
  size_t used = 0;
  for (;;) {
    ssize_t n = read(fd, content + used, sizeof content - 1 - used);
    if (n <= 0) break;
    used += static_cast<size_t>(n);
    if (used == sizeof content - 1) break;
  }
  close(fd);
  content[used] = '\0';
  return strstr(content, placeholder) != nullptr;
}

int split_fields(char *line, const char **fields, int most) {
  int count = 0;
  char *p = line;
  while (count < most) {
    fields[count++] = p;
    if (count == most) break;
    char *tab = strchr(p, '\t');
    if (!tab) break;
    *tab = '\0';
    p = tab + 1;
  }
  return count;
}

void summary_fetch(Summary *summary) { summary_read(summary_request(), summary); }

int summary_request() { return try_command("summary"); }

void summary_read(int sock, Summary *summary) {
  *summary = Summary{};
  if (sock < 0) return;
  size_t length = 0;
  read_reply(sock, &summary->reply, &length, 16384);
  close(sock);
  for (char *line = summary->reply; line && *line;) {
    char *end = strchr(line, '\n');
    if (end) *end = '\0';
    const char *f[4];
    int n = split_fields(line, f, 4);
    if (n >= 3 && strcmp(f[0], "notice") == 0) {
      summary->notice_verb = f[1];
      summary->notice_text = f[2];
    } else if (n >= 2 && strcmp(f[0], "uploadlimit") == 0) {
      summary->upload_limit = f[1];
    } else if (n >= 2 && strcmp(f[0], "downloadlimit") == 0) {
      summary->download_limit = f[1];
    } else if (n >= 2 && strcmp(f[0], "newtorrenturl") == 0) {
      summary->new_torrent_url = f[1];
    } else if (n >= 4 && strcmp(f[0], "feed") == 0) {
      summary->feed_when = f[1];
      summary->feed_taken = f[2];
      summary->feed_error = f[3];
    }
    if (!end) break;
    line = end + 1;
  }
}

void summary_free(Summary *summary) {
  free(summary->reply);
  *summary = Summary{};
}

namespace {

const struct {
  const char *verb;
  const char *label;
} verb_labels[] = {
    {"start", "Start"},   {"stop", "Stop"},          {"close", "Close"},     {"purge", "Close and delete"},
    {"moveup", "Move up"}, {"scrape", "Ask the tracker"}, {"init", "Load"}, {"setopt", "Settings"},
    {"orphandel", "Remove left-over data"}, {"setlimits", "Limits and schedule"},
    {"tlimits", "Seeding limits"}, {"setfiles", "Files"}, {"recheck", "Check the data"},
};

bool starts_with(const char *text, const char *word) { return strncmp(text, word, strlen(word)) == 0; }

}  // namespace

void message_html(Text *out, const char *message, bool good) {
  text_add(out, good ? "<p class=\"notice good\" role=\"status\">" : "<p class=\"notice bad\" role=\"status\">");
  text_add_html(out, message);
  text_add(out, "</p>");
}

void removal_notice_html(Text *out, const char *folder, const char *thing) {
  const char *notice = qValueDefault("", "notice");
  if (!strcmp(notice, "removed")) {
    text_add(out, "<p class=\"notice good\" role=\"status\"><strong>Removed:</strong> the ");
    text_add(out, thing);
    text_add(out, " is gone.</p>");
  } else if (!strcmp(notice, "notremoved")) {
    const char *name = qValueDefault("", "name");
    char path[1024];
    int length = snprintf(path, sizeof path, "%s%s", folder, name);
    struct stat info;
    if (length < 0 || length >= static_cast<int>(sizeof path) || !removal_name_ok(folder, path) ||
        lstat(path, &info) != 0)
      return;
    text_add(out, "<p class=\"notice bad\" role=\"status\"><strong>Not removed:</strong> ");
    text_add_html(out, name);
    text_add(out, " is still there; the storage may be read-only.</p>");
  }
}

void notice_html(Text *out, const char *verb, const char *text) {
  const char *label = verb;
  for (const auto &v : verb_labels)
    if (strcmp(v.verb, verb) == 0) label = v.label;
  // Every engine begins a success with "ok"; anything else says why not.
  bool good = starts_with(text, "ok") || starts_with(text, "done") || starts_with(text, "seeders");
  text_add(out, good ? "<p class=\"notice good\" role=\"status\"><strong>" : "<p class=\"notice bad\" role=\"status\"><strong>");
  text_add_html(out, label);
  text_add(out, ":</strong> ");
  if (strcmp(verb, "setopt") == 0) {
    const char *refused = strstr(text, "; refused: ");
    text_add(out, starts_with(text, "ok") ? "saved." : "nothing changed.");
    if (refused) {
      text_add(out, " Not taken, as the value is not valid: ");
      text_add_html(out, refused + 11);
      text_add(out, ".");
    }
  } else {
    text_add_html(out, text);
  }
  text_add(out, "</p>");
}

void limits_html(Text *out, const Summary *summary) {
  if (!summary->download_limit && !summary->upload_limit) return;
  const char *names[2] = {"Download limit", "Upload limit"};
  const char *values[2] = {summary->download_limit, summary->upload_limit};
  for (int i = 0; i < 2; ++i) {
    if (!values[i]) continue;
    if (i && values[0]) text_add(out, " &middot; ");
    text_add(out, names[i]);
    text_add(out, ": ");
    if (strcmp(values[i], "0") == 0) {
      text_add(out, "none");
    } else {
      text_add_html(out, values[i]);
      text_add(out, "&nbsp;KiB/s");
    }
  }
}

void storage_html(Text *out, const char *folder) {
  struct statvfs fs;
  if (statvfs(folder, &fs) != 0 || fs.f_blocks == 0) return;
  uint64_t unit = fs.f_frsize ? fs.f_frsize : fs.f_bsize;
  uint64_t free_bytes = static_cast<uint64_t>(fs.f_bavail) * unit;
  uint64_t total = static_cast<uint64_t>(fs.f_blocks) * unit;
  char a[32], b[32];
  format_bytes(a, free_bytes);
  format_bytes(b, total);
  unsigned percent = total ? static_cast<unsigned>(100 - (free_bytes * 100 / total)) : 0;
  char used[16];
  write_unsigned(used, percent);
  text_add(out, free_bytes < total / 20 ? "<span class=\"storage low\">Storage: " : "<span class=\"storage\">Storage: ");
  text_add(out, a);
  text_add(out, " free of ");
  text_add(out, b);
  text_add(out, " (");
  text_add(out, used);
  text_add(out, "% used)</span>");
}
