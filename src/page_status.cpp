// The status page: every torrent the daemon holds, then the finished
// downloads. Entries are read, rendered and dropped one at a time.
#include "channel.h"
#include "figures.h"
#include "format.h"
#include "html.h"
#include "listing.h"
#include "pages.h"
#include "paths.h"
#include "removal.h"
#include "request.h"
#include "response_forms.h"
#include "status_stream.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <unistd.h>

namespace {

// The placeholders of an entry, in list order.
enum Placeholder { CGI, ID, NAME, SIZE, DL, UL, PROGRESS, RATEDL, RATEUL, PEERS, PEERSUL, PEERSDL, RATIO, ETA, ERROR };
const char *const placeholder_names[] = {"${CGI}",    "${ID}",     "${NAME}",    "${SIZE}",    "${DL}",
                                         "${UL}",     "${PROGRESS}", "${RATEDL}", "${RATEUL}", "${PEERS}",
                                         "${PEERSUL}", "${PEERSDL}", "${RATIO}",  "${ETA}",    "${ERROR}"};
constexpr int placeholder_count = sizeof placeholder_names / sizeof *placeholder_names;

// One argument list serves every entry: its nodes keep their names and
// places, and each entry gives them new values.
struct EntryArgs {
  Q_Entry *list;
  Q_Entry *node[placeholder_count];
};

void entry_args_init(EntryArgs &args, const char *escaped_cgi) {
  args.list = nullptr;
  for (const char *name : placeholder_names) args.list = sed_arg_put(args.list, name, "", 0);
  int i = 0;
  for (Q_Entry *e = args.list; e; e = e->next) args.node[i++] = e;
  sed_value_set(args.node[CGI], escaped_cgi, strlen(escaped_cgi));
}

// The node's value, formatted in place by `format` into a buffer of `size` bytes.
template <typename Format>
void set_formatted(EntryArgs &args, Placeholder which, size_t size, Format format) {
  Q_Entry *node = args.node[which];
  node->value_length = strlen(format(sed_value_room(node, size)));
}

// Renders one entry through its status or error template, or the fallback
// line when that template cannot be read.
void render_entry(EntryArgs &args, const fl_stat_t &stat, const fl_info_t &info) {
  char buf[1024];
  set_formatted(args, ID, 32, [&](char *v) { write_unsigned(v, torrent_id(&info)); return v; });
  html_value_set(args.node[NAME], info.name, text_length(info.name));
  set_formatted(args, SIZE, 32, [&](char *v) { return format_bytes(v, info.totalSize); });
  set_formatted(args, DL, 32, [&](char *v) { return format_bytes(v, stat.downloaded); });
  set_formatted(args, UL, 32, [&](char *v) { return format_bytes(v, stat.uploaded); });
  set_formatted(args, PROGRESS, 400,
                [&](char *v) { return format_two_decimals(v, static_cast<double>(stat.progress) * 100.0); });
  set_formatted(args, RATEDL, 400,
                [&](char *v) { return format_two_decimals(v, static_cast<double>(stat.rateDownload)); });
  set_formatted(args, RATEUL, 400,
                [&](char *v) { return format_two_decimals(v, static_cast<double>(stat.rateUpload)); });
  set_formatted(args, PEERS, 32, [&](char *v) { write_signed(v, stat.peersTotal); return v; });
  set_formatted(args, PEERSUL, 32, [&](char *v) { write_signed(v, stat.peersUploading); return v; });
  set_formatted(args, PEERSDL, 32, [&](char *v) { write_signed(v, stat.peersDownloading); return v; });
  double ratio = static_cast<double>(share_ratio(stat.uploaded, stat.downloaded));
  set_formatted(args, RATIO, 400, [&](char *v) { return format_two_decimals(v, ratio); });
  int32_t seconds = remaining_seconds(info.totalSize, stat.progress, stat.rateDownload);
  set_formatted(args, ETA, 32,
                [&](char *v) { return format_time(v, static_cast<uint64_t>(static_cast<int64_t>(seconds))); });
  html_value_set(args.node[ERROR], stat.errorString, text_length(stat.errorString));

  char *end = stpcpy(buf, stat.error ? "tmpl/error" : "tmpl/status");
  end = write_signed(end, stat.error ? stat.error : stat.status);
  strcpy(end, ".tmpl");
  if (!qSedFile(args.list, buf, stdout)) printf("<tr><td>Unknown status/error %d  %s</td></tr>", stat.error, buf);
}

// One finished download: its name, date and removal link.
void list_completed_file(const char *name, const struct stat &info, const char *cgi) {
  time_t tt = info.st_mtime;
  struct tm ft;
  if (!localtime_r(&tt, &ft)) return;
  html_write(stdout, name);
  printf(" (%d.%d.%d %02d:%02d)", ft.tm_mday, ft.tm_mon + 1, ft.tm_year + 1900, ft.tm_hour, ft.tm_min);
  char *enc_filename = qURLencode(name);
  fputs("<a href=\"", stdout);
  html_write(stdout, cgi);
  fputs("?action=statusdel&filename=", stdout);
  html_write(stdout, completed_dir);
  fputs(enc_filename, stdout);
  fputs("\"> [DEL]</a><br>", stdout);
  free(enc_filename);
}

}  // namespace

void status_page(const char *) {
  int sock = send_command("status");
  qContentType("text/html");
  FILE *fp = fdopen(sock, "r+");
  if (!fp) {
    fputs("fdopen() failed", stderr);
    close(sock);
    qFree();
    exit(1);
  }
  qCatFile("tmpl/header.tmpl");

  const char *cgi = script_name();
  size_t cgi_length = strlen(cgi);
  char *escaped_cgi = static_cast<char *>(malloc(cgi_length * 6 + 1));
  if (!escaped_cgi) qError("Out of memory.");
  html_escape(escaped_cgi, cgi, cgi_length);

  static fl_stat_t stat;
  static fl_info_t info;
  EntryArgs args{};  // built with the first entry: a daemon without torrents needs none
  while (read_status_entry(fp, &stat, &info)) {
    if (!args.list) entry_args_init(args, escaped_cgi);
    render_entry(args, stat, info);
  }
  qSedArgFree(args.list);

  Q_Entry *footer = sed_arg_put(nullptr, "${CGI}", escaped_cgi, strlen(escaped_cgi));
  qSedFile(footer, "tmpl/footer.tmpl", stdout);
  fputs("<p class=\"Text\" align=\"left\"> Completed Torrents:<br>", stdout);
  tzset();
  for_each_file(completed_dir, list_completed_file, cgi);
  fputs("</body></html>", stdout);
  qSedArgFree(footer);
  free(escaped_cgi);
  fclose(fp);
}

void statusdel_page(const char *action) {
  remove_download(qValueDefault("", "filename"));
  status_page(action);
}
