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

Q_Entry *put_number(Q_Entry *args, const char *name, const char *text) {
  return sed_arg_put(args, name, text, strlen(text));
}

// Renders one entry through its status or error template, or the fallback
// line when that template cannot be read.
void render_entry(const fl_stat_t &stat, const fl_info_t &info, const char *escaped_cgi) {
  char buf[1024];
  Q_Entry *args = sed_arg_put(nullptr, "${CGI}", escaped_cgi, strlen(escaped_cgi));
  write_unsigned(buf, torrent_id(&info));
  args = put_number(args, "${ID}", buf);
  args = html_arg_add(args, "${NAME}", info.name, text_length(info.name));
  args = put_number(args, "${SIZE}", format_bytes(buf, info.totalSize));
  args = put_number(args, "${DL}", format_bytes(buf, stat.downloaded));
  args = put_number(args, "${UL}", format_bytes(buf, stat.uploaded));
  args = put_number(args, "${PROGRESS}", format_two_decimals(buf, static_cast<double>(stat.progress) * 100.0));
  args = put_number(args, "${RATEDL}", format_two_decimals(buf, static_cast<double>(stat.rateDownload)));
  args = put_number(args, "${RATEUL}", format_two_decimals(buf, static_cast<double>(stat.rateUpload)));
  write_signed(buf, stat.peersTotal);
  args = put_number(args, "${PEERS}", buf);
  write_signed(buf, stat.peersUploading);
  args = put_number(args, "${PEERSUL}", buf);
  write_signed(buf, stat.peersDownloading);
  args = put_number(args, "${PEERSDL}", buf);
  double ratio = static_cast<double>(share_ratio(stat.uploaded, stat.downloaded));
  args = put_number(args, "${RATIO}", format_two_decimals(buf, ratio));
  int32_t seconds = remaining_seconds(info.totalSize, stat.progress, stat.rateDownload);
  args = put_number(args, "${ETA}", format_time(buf, static_cast<uint64_t>(static_cast<int64_t>(seconds))));
  args = html_arg_add(args, "${ERROR}", stat.errorString, text_length(stat.errorString));

  char *end = stpcpy(buf, stat.error ? "tmpl/error" : "tmpl/status");
  end = write_signed(end, stat.error ? stat.error : stat.status);
  strcpy(end, ".tmpl");
  if (!qSedFile(args, buf, stdout)) printf("<tr><td>Unknown status/error %d  %s</td></tr>", stat.error, buf);
  qSedArgFree(args);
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
  while (read_status_entry(fp, &stat, &info)) render_entry(stat, info, escaped_cgi);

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
