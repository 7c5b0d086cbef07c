// The status page: every torrent the daemon holds, then the finished
// downloads. Entries are read, rendered and dropped one at a time.
#include "channel.h"
#include "extras.h"
#include "figures.h"
#include "format.h"
#include "html.h"
#include "listing.h"
#include "pages.h"
#include "paths.h"
#include "removal.h"
#include "request.h"
#include "response_forms.h"
#include "status_filter.h"
#include "status_stream.h"
#include "status_words.h"

#include <cctype>
#include <cmath>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

namespace {

// The placeholders of an entry, in list order.
// The fifteen of every template set, then four of the panel's own: the
// state in words (for error rows, whose template is chosen by the error),
// the one of Start and Stop that applies, a phase such as "fetching
// metadata", and the ratio for people ("&ndash;" where "${RATIO}" says
// "nan"). A template without them renders as before.
enum Placeholder {
  CGI, ID, NAME, SIZE, DL, UL, PROGRESS, RATEDL, RATEUL, PEERS, PEERSUL, PEERSDL, RATIO, ETA, ERROR,
  STATE, TOGGLE, PHASE, RATIOTEXT
};
const char *const placeholder_names[] = {"${CGI}",     "${ID}",      "${NAME}",   "${SIZE}",   "${DL}",
                                         "${UL}",      "${PROGRESS}", "${RATEDL}", "${RATEUL}", "${PEERS}",
                                         "${PEERSUL}", "${PEERSDL}", "${RATIO}",  "${ETA}",    "${ERROR}",
                                         "${STATE}",   "${TOGGLE}",  "${PHASE}",  "${RATIOTEXT}"};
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

// The node's value: a whole number.
void set_number(EntryArgs &args, Placeholder which, int64_t value) {
  Q_Entry *node = args.node[which];
  char *v = sed_value_room(node, 32);
  node->value_length = static_cast<size_t>(write_signed(v, value) - v);
}

char *put_text(char *out, const char *text, size_t length) {
  memcpy(out, text, length);
  return out + length;
}

template <size_t N>
char *put_text(char *out, const char (&text)[N]) {
  return put_text(out, text, N - 1);
}

// "${TOGGLE}": the one of Start and Stop that applies, a link that names
// the torrent; put together from the entry's other values, which are set.
void set_toggle(EntryArgs &args, bool stopped) {
  const Q_Entry *cgi = args.node[CGI], *id = args.node[ID], *name = args.node[NAME];
  Q_Entry *node = args.node[TOGGLE];
  // The longest fixed parts are the Start link's.
  constexpr size_t fixed = sizeof "<a class=\"btn start\" href=\"?action=start&amp;id=\" aria-label=\"Start \">Start</a>";
  char *v = sed_value_room(node, fixed + cgi->value_length + id->value_length + name->value_length);
  char *end = stopped ? put_text(v, "<a class=\"btn start\" href=\"") : put_text(v, "<a class=\"btn stop\" href=\"");
  end = put_text(end, cgi->value, cgi->value_length);
  end = stopped ? put_text(end, "?action=start&amp;id=") : put_text(end, "?action=stop&amp;id=");
  end = put_text(end, id->value, id->value_length);
  end = stopped ? put_text(end, "\" aria-label=\"Start ") : put_text(end, "\" aria-label=\"Stop ");
  end = put_text(end, name->value, name->value_length);
  end = stopped ? put_text(end, "\">Start</a>") : put_text(end, "\">Stop</a>");
  *end = '\0';
  node->value_length = static_cast<size_t>(end - v);
}

// Renders one entry through its status or error template, or the fallback
// line when that template cannot be read.
void render_entry(EntryArgs &args, const fl_stat_t &stat, const fl_info_t &info) {
  char buf[1024];
  set_number(args, ID, torrent_id(&info));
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
  set_number(args, PEERS, stat.peersTotal);
  set_number(args, PEERSUL, stat.peersUploading);
  set_number(args, PEERSDL, stat.peersDownloading);
  double ratio = static_cast<double>(share_ratio(stat.uploaded, stat.downloaded));
  set_formatted(args, RATIO, 400, [&](char *v) { return format_two_decimals(v, ratio); });
  if (std::isnan(ratio))
    sed_value_set(args.node[RATIOTEXT], "&ndash;", 7);
  else if (std::isinf(ratio))
    sed_value_set(args.node[RATIOTEXT], "&infin;", 7);
  else
    sed_value_set(args.node[RATIOTEXT], args.node[RATIO]->value, args.node[RATIO]->value_length);
  int32_t seconds = remaining_seconds(info.totalSize, stat.progress, stat.rateDownload);
  set_formatted(args, ETA, 32,
                [&](char *v) { return format_time(v, static_cast<uint64_t>(static_cast<int64_t>(seconds))); });
  html_value_set(args.node[ERROR], stat.errorString, text_length(stat.errorString));
  const char *word = fl_status_word(stat.status);
  sed_value_set(args.node[STATE], word, strlen(word));
  bool stopped =
      stat.status == FL_STATUS_STOPPED || stat.status == FL_STATUS_STOPPING || stat.status == FL_STATUS_LIMIT;
  set_toggle(args, stopped);
  const char *phase = info.totalSize == 0 && !stopped && stat.status != FL_STATUS_SEED ? "fetching metadata" : "";
  // A queued torrent waits for a slot of "Active torrents"; its details say how many.
  if (stat.status == FL_STATUS_QUEUED && !stat.error) phase = "waiting for a free slot";
  char chosen[96];
  int chosen_files = (info.flags >> FL_FLAG_CHOSEN_SHIFT) & FL_FLAG_CHOSEN_MASK;
  if ((info.flags & FL_FLAG_FILES_CHOSEN) && chosen_files > 0 && chosen_files < info.fileCount) {
    // Size and progress count the chosen files; say how many they are.
    snprintf(chosen, sizeof chosen, "%s%s%d of %d files chosen", phase, *phase ? " &middot; " : "", chosen_files,
             info.fileCount);
    phase = chosen;
  }
  sed_value_set(args.node[PHASE], phase, strlen(phase));

  char *end = stpcpy(buf, stat.error ? "tmpl/error" : "tmpl/status");
  end = write_signed(end, stat.error ? stat.error : stat.status);
  strcpy(end, ".tmpl");
  if (!qSedFile(args.list, buf, stdout)) printf("<tr><td>Unknown status/error %d  %s</td></tr>", stat.error, buf);
}

// The page as asked for: a filter, a name search, and whether the
// automatic refresh is paused. None given: the whole list, refreshing,
// exactly as every template set expects.
struct View {
  Filter filter = ALL;
  const char *search = "";
  bool paused = false;
  int sort = -1;  // an index of sort_words; -1: the daemon's own order
  bool descending = false;
};

// The orders the list can be asked in, as the daemon's "status KEY asc|desc"
// names them and as the address carries them ("?sort=size&dir=desc").
const char *const sort_words[] = {"name", "size", "progress", "down", "up", "ratio", "added"};
constexpr int sort_count = sizeof sort_words / sizeof *sort_words;

// The address's order, taken only as one of the known words.
void read_sort(View *view) {
  const char *sort = qValueDefault("", "sort");
  for (int k = 0; k < sort_count; ++k)
    if (strcmp(sort, sort_words[k]) == 0) view->sort = k;
  view->descending = view->sort >= 0 && strcmp(qValueDefault("", "dir"), "desc") == 0;
}

void add_sort(Text *out, char *separator, int sort, bool descending) {
  if (sort < 0) return;
  text_add(out, *separator == '?' ? "?sort=" : "&amp;sort=");
  text_add(out, sort_words[sort]);
  if (descending) text_add(out, "&amp;dir=desc");
  *separator = '&';
}

// A link to the status page with this view's settings but `filter`, and
// the pause flipped when `flip_pause`.
void view_link(Text *out, const char *cgi, const View &view, Filter filter, bool flip_pause) {
  text_add(out, cgi);
  char separator = '?';
  if (filter != ALL) {
    text_add(out, "?state=");
    text_add(out, filter_words[filter]);
    separator = '&';
  }
  if (*view.search) {
    char *encoded = qURLencode(view.search);
    text_add(out, separator == '?' ? "?q=" : "&amp;q=");
    text_add(out, encoded);
    free(encoded);
    separator = '&';
  }
  add_sort(out, &separator, view.sort, view.descending);
  if (view.paused != flip_pause) text_add(out, separator == '?' ? "?pause=1" : "&amp;pause=1");
}

// "${COLUMNS}": the list's column headings (the cells of the heading row), each that can order the list a
// link to that order (the current one's link turns it round), the current
// order marked with an arrow and aria-sort. Made in one buffer of a size
// known beforehand and written at once: piece by piece through a growing
// text it cost more than the rest of an empty page's header.
void write_columns(const char *cgi, const View &view) {
  struct Column {
    const char *label;
    size_t label_length;
    int sort;           // -1: not sortable
    const char *label2;  // a second order in the same column ("added" under the name)
    size_t label2_length;
    int sort2;
  };
#define LABEL(text) text, sizeof text - 1
  static const Column columns[] = {{LABEL("Torrent"), 0, LABEL("added"), 6}, {LABEL("Progress"), 2, nullptr, 0, -1},
                                   {LABEL("Size"), 1, nullptr, 0, -1},      {LABEL("Down / up"), -1, nullptr, 0, -1},
                                   {LABEL("KiB/s &darr;"), 3, LABEL("&uarr;"), 4}, {LABEL("Peers"), -1, nullptr, 0, -1},
                                   {LABEL("Ratio"), 5, nullptr, 0, -1},     {LABEL("ETA"), -1, nullptr, 0, -1},
                                   {LABEL("Actions"), -1, nullptr, 0, -1}};
#undef LABEL
  static const size_t sort_lengths[] = {4, 4, 8, 4, 2, 5, 5};
  static_assert(sizeof sort_lengths / sizeof *sort_lengths == sort_count);
  // Every link starts alike: the address with the filter and the search,
  // the address alone for the whole list.
  Text narrowed;
  const char *base = cgi;
  size_t base_length = strlen(cgi);
  if (view.filter != ALL || *view.search) {
    View plain = view;
    plain.sort = -1;
    plain.paused = false;
    view_link(&narrowed, cgi, plain, view.filter, false);
    base = text_str(&narrowed);
    base_length = narrowed.length;
  }
  bool bare = base == cgi;
  // Each column's fixed text and at most two links, each under this many bytes beside its base.
  constexpr size_t per_column = 512;
  constexpr size_t column_count = sizeof columns / sizeof *columns;
  char *const made = static_cast<char *>(malloc(column_count * (per_column + 2 * base_length)));
  if (!made) qError("Out of memory.");
  char *out = made;
  auto link = [&](const char *label, size_t label_length, int sort) {
    bool current = sort == view.sort;
    // A first click orders names and dates ascending, figures largest first.
    bool descending = current ? !view.descending : (sort != 0 && sort != 6);
    out = put_text(out, "<a class=\"sort\" href=\"");
    out = put_text(out, base, base_length);
    out = bare ? put_text(out, "?sort=") : put_text(out, "&amp;sort=");
    out = put_text(out, sort_words[sort], sort_lengths[sort]);
    if (descending) out = put_text(out, "&amp;dir=desc");
    if (view.paused) out = put_text(out, "&amp;pause=1");
    out = put_text(out, "\">");
    out = put_text(out, label, label_length);
    if (current) out = view.descending ? put_text(out, "&nbsp;&#9660;") : put_text(out, "&nbsp;&#9650;");
    out = put_text(out, "</a>");
  };
  for (const Column &c : columns) {
    out = put_text(out, "<th");
    int current = c.sort >= 0 && c.sort == view.sort ? c.sort : c.sort2 >= 0 && c.sort2 == view.sort ? c.sort2 : -1;
    if (current >= 0)
      out = view.descending ? put_text(out, " aria-sort=\"descending\"") : put_text(out, " aria-sort=\"ascending\"");
    out = put_text(out, ">");
    if (c.sort < 0) {
      out = put_text(out, c.label, c.label_length);
    } else {
      link(c.label, c.label_length, c.sort);
      if (c.label2) {
        out = put_text(out, " ");
        link(c.label2, c.label2_length, c.sort2);
      }
    }
    out = put_text(out, "</th>");
  }
  write_all(STDOUT_FILENO, made, static_cast<size_t>(out - made));
  free(made);
  text_free(&narrowed);
}

// Writes the parts in order to the output, as one write where it takes them whole.
void write_parts(iovec *parts, int count) {
  while (count > 0) {
    ssize_t n = writev(STDOUT_FILENO, parts, count);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    size_t left = static_cast<size_t>(n);
    for (; count > 0 && left >= parts->iov_len; ++parts, --count) left -= parts->iov_len;
    if (count > 0) {
      parts->iov_base = static_cast<char *>(parts->iov_base) + left;
      parts->iov_len -= left;
    }
  }
}

// "${LISTFORM}": the form around the list, whose checkboxes (in the row
// templates) and buttons ("${LISTACTIONS}", in the footer) act on several
// torrents at once.
void write_list_form(const char *cgi) {
  static const char open_tag[] = "<form class=\"many-list\" method=\"post\" action=\"";
  static const char close_tag[] = "\">";
  iovec parts[] = {{const_cast<char *>(open_tag), sizeof open_tag - 1},
                   {const_cast<char *>(cgi), strlen(cgi)},
                   {const_cast<char *>(close_tag), sizeof close_tag - 1}};
  write_parts(parts, 3);
}

// The header template, without its automatic refresh when `paused` (every
// <meta http-equiv="refresh" ...> element left out), with "${LISTFORM}" and
// "${COLUMNS}" made the form around the list and its column headings. Read
// once, in one piece. Answers whether it opened the list's form.
bool copy_header(const char *path, const View &view, const char *cgi) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat info;
  char *header = nullptr;
  size_t length = 0;
  if (fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size < (1 << 20))
    header = static_cast<char *>(malloc(static_cast<size_t>(info.st_size) + 1));
  if (header) {
    ssize_t n;
    while (length < static_cast<size_t>(info.st_size) &&
           (n = read(fd, header + length, static_cast<size_t>(info.st_size) - length)) > 0)
      length += static_cast<size_t>(n);
    header[length] = '\0';
  }
  close(fd);
  if (!header) {
    // Not a file of a header's size: copied as it is, as ever.
    qCatFile(path);
    return false;
  }
  const char *p = header;
  const char *end = header + length;
  // The marks are found by their "$", which the header holds few of: memchr
  // walks it in far fewer instructions than a search for each whole mark.
  const char *const names[] = {"${LISTFORM}", "${COLUMNS}"};
  struct Mark {
    const char *at;
    int which;
  } marks[4];
  int mark_count = 0;
  bool had_form = false;
  for (const char *at = header; mark_count < 4 && (at = static_cast<const char *>(
                                                        memchr(at, '$', static_cast<size_t>(end - at))));
       ++at) {
    for (int w = 0; w < 2; ++w) {
      size_t n = strlen(names[w]);
      if (static_cast<size_t>(end - at) >= n && memcmp(at, names[w], n) == 0) {
        marks[mark_count++] = {at, w};
        if (w == 0) had_form = true;
      }
    }
  }
  // The header's pieces go out straight from where they were read, past
  // the output's buffer: copying kilobytes of style sheet into it costs
  // more than the few writes.
  fflush(stdout);
  auto put = [&](const char *from, const char *to) {
    for (int m = 0; m < mark_count; ++m) {
      size_t n = strlen(names[marks[m].which]);
      if (marks[m].at < from || marks[m].at + n > to) continue;
      write_all(STDOUT_FILENO, from, static_cast<size_t>(marks[m].at - from));
      if (marks[m].which == 0)
        write_list_form(cgi);
      else
        write_columns(cgi, view);
      from = marks[m].at + n;
    }
    write_all(STDOUT_FILENO, from, static_cast<size_t>(to - from));
  };
  while (p < end) {
    const char *meta = view.paused ? strstr(p, "<meta http-equiv=\"refresh\"") : nullptr;
    const char *close_tag = meta ? strchr(meta, '>') : nullptr;
    if (!close_tag) {
      put(p, end);
      break;
    }
    put(p, meta);
    p = close_tag + 1;
    if (*p == '\n') ++p;
  }
  free(header);
  return had_form;
}

// One finished download: its name, date and removal link.
void list_completed_file(const char *name, const struct stat &info, const char *cgi) {
  // The time zone is read with the first file listed: a page without
  // finished downloads never needs it.
  static bool zone_read = false;
  if (!zone_read) tzset();
  zone_read = true;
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

// The footer's notice and limits come from the daemon's "summary", asked
// for only when the footer shows them.
constexpr const char *footer_path = "tmpl/footer.tmpl";
constexpr int no_summary = -2;  // try_command's -1 is a daemon that could not be asked

int request_footer_summary() {
  if (!template_mentions(footer_path, "${NOTICE}") && !template_mentions(footer_path, "${LIMITS}")) return no_summary;
  return summary_request();
}

// The footer's placeholders beyond "${CGI}", each only when the footer
// template shows it; `summary_sock` is request_footer_summary()'s.
Q_Entry *page_extras(Q_Entry *footer, const View &view, const char *cgi, int held, int shown,
                     const int in_each[FILTER_COUNT], double rate_down, double rate_up, bool cut,
                     int summary_sock) {
  Text t;
  if (summary_sock != no_summary) {
    Summary summary;
    summary_read(summary_sock, &summary);
    if (summary.notice_verb) notice_html(&t, summary.notice_verb, summary.notice_text);
    if (cut) message_html(&t, "The daemon stopped answering while it sent the list: it may be incomplete.", false);
    footer = sed_arg_put_new(footer, "${NOTICE}", text_str(&t), t.length);
    text_clear(&t);
    limits_html(&t, &summary);
    footer = sed_arg_put_new(footer, "${LIMITS}", text_str(&t), t.length);
    text_clear(&t);
    // No button from a daemon that did not tell the pair in force.
    if (summary.now_pair) slow_mode_html(&t, script_name(), summary.alt_now, "");  // `cgi` is escaped already
    footer = sed_arg_put_new(footer, "${SLOWMODE}", text_str(&t), t.length);
    text_clear(&t);
    summary_free(&summary);
  }
  char down[400], up[400];
  format_two_decimals(down, rate_down);
  format_two_decimals(up, rate_up);
  char count[32];
  write_signed(count, held);
  text_add(&t, count);
  text_add(&t, held == 1 ? " torrent &middot; &darr;&thinsp;" : " torrents &middot; &darr;&thinsp;");
  text_add(&t, down);
  text_add(&t, "&nbsp;KiB/s &middot; &uarr;&thinsp;");
  text_add(&t, up);
  text_add(&t, "&nbsp;KiB/s");
  footer = sed_arg_put_new(footer, "${TOTALS}", text_str(&t), t.length);
  text_clear(&t);
  storage_html(&t, completed_dir);
  footer = sed_arg_put_new(footer, "${STORAGE}", text_str(&t), t.length);
  text_clear(&t);

  for (int f = 0; f < FILTER_COUNT; ++f) {
    if (f) text_add(&t, "<span class=\"sep\" aria-hidden=\"true\"> | </span>");
    text_add(&t, "<a href=\"");
    view_link(&t, cgi, view, static_cast<Filter>(f), false);
    text_add(&t, f == view.filter ? "\" class=\"here\" aria-current=\"page\">" : "\">");
    text_add(&t, filter_labels[f]);
    text_add(&t, " (");
    write_signed(count, in_each[f]);
    text_add(&t, count);
    text_add(&t, ")</a>");
  }
  footer = sed_arg_put_new(footer, "${FILTERS}", text_str(&t), t.length);
  text_clear(&t);

  text_add(&t, "<a href=\"");
  view_link(&t, cgi, view, view.filter, true);
  text_add(&t, view.paused ? "\">Resume the automatic refresh</a>" : "\">Pause the automatic refresh</a>");
  footer = sed_arg_put_new(footer, "${REFRESH}", text_str(&t), t.length);
  text_clear(&t);

  // The search form comes with the refresh paused, so that a reload never
  // cuts a name being typed; the refreshing page links to it.
  if (view.paused) {
    text_add(&t, "<form class=\"find\" method=\"get\" action=\"");
    text_add(&t, cgi);
    text_add(&t, "\" role=\"search\"><label for=\"find\">Find by name</label> "
                 "<input type=\"search\" id=\"find\" name=\"q\" value=\"");
    text_add_html(&t, view.search);
    text_add(&t, "\"><input type=\"hidden\" name=\"pause\" value=\"1\">");
    if (view.filter != ALL)
      text_printf(&t, "<input type=\"hidden\" name=\"state\" value=\"%s\">", filter_words[view.filter]);
    text_add(&t, " <button type=\"submit\">Find</button></form>");
  } else {
    text_add(&t, "<a href=\"");
    view_link(&t, cgi, view, view.filter, true);
    text_add(&t, "#find\">Find by name</a>");
  }
  footer = sed_arg_put_new(footer, "${SEARCH}", text_str(&t), t.length);
  text_clear(&t);

  if (held == 0)
    text_add(&t, "<p class=\"none\">The daemon holds no torrents.</p>");
  else if (shown == 0)
    text_add(&t, "<p class=\"none\">No torrent matches. <a href=\"");
  if (held && !shown) {
    text_add(&t, cgi);
    text_add(&t, "\">Show all torrents</a></p>");
  }
  footer = sed_arg_put_new(footer, "${EMPTY}", text_str(&t), t.length);
  text_clear(&t);
  text_free(&t);
  return footer;
}

// "${LISTACTIONS}": the buttons of the list's form, for the ticked torrents
// and for every one shown, then the form's end.
Q_Entry *list_actions(Q_Entry *footer, int shown, const View &view) {
  Text t;
  if (shown) {
    char count[32];
    write_signed(count, shown);
    text_add(&t, "<div class=\"many\"><input type=\"hidden\" name=\"action\" value=\"many\">");
    // "All shown" acts on what this view shows when the button is pressed.
    if (view.filter != ALL)
      text_printf(&t, "<input type=\"hidden\" name=\"state\" value=\"%s\">", filter_words[view.filter]);
    if (*view.search) {
      text_add(&t, "<input type=\"hidden\" name=\"q\" value=\"");
      text_add_html(&t, view.search);
      text_add(&t, "\">");
    }
    text_add(&t, 
                 "<span>Selected:</span> <button class=\"btn\" name=\"do\" value=\"start\">Start</button> "
                 "<button class=\"btn\" name=\"do\" value=\"stop\">Stop</button> "
                 "<button class=\"btn\" name=\"do\" value=\"close\">Close&hellip;</button> "
                 "<span>All ");
    text_add(&t, count);
    text_add(&t, " shown:</span> <button class=\"btn\" name=\"do\" value=\"startall\">Start all</button> "
                 "<button class=\"btn\" name=\"do\" value=\"stopall\">Stop all</button> "
                 "<button class=\"btn\" name=\"do\" value=\"closeall\">Close all&hellip;</button></div>");
  }
  text_add(&t, "</form>");
  footer = sed_arg_put_new(footer, "${LISTACTIONS}", text_str(&t), t.length);
  text_free(&t);
  return footer;
}

}  // namespace

void status_page(const char *) {
  View view;
  read_sort(&view);
  char command[32] = "status";
  if (view.sort >= 0)
    snprintf(command, sizeof command, "status %s %s", sort_words[view.sort], view.descending ? "desc" : "asc");
  int sock = send_command(command);
  // A daemon that took the command but stays silent gets the error page
  // before anything of this page is written.
  if (!daemon_answers(sock)) daemon_silent();
  // Asked once the daemon is seen to answer (its notice is handed out only
  // once, and must not go to a page that is never shown), and answered
  // while the list is read: the footer then finds the answer waiting.
  int summary_sock = request_footer_summary();
  qContentType("text/html");
  view.filter = filter_named(qValueDefault("", "state"));
  view.search = qValueDefault("", "q");
  view.paused = strcmp(qValueDefault("", "pause"), "1") == 0;
  bool narrowed = view.filter != ALL || *view.search;
  const char *cgi = script_name();
  size_t cgi_length = strlen(cgi);
  // The address escaped, most often short enough for the stack.
  char short_escaped[256];
  char *escaped_cgi = cgi_length * 6 < sizeof short_escaped ? short_escaped
                                                            : static_cast<char *>(malloc(cgi_length * 6 + 1));
  if (!escaped_cgi) qError("Out of memory.");
  html_escape(escaped_cgi, cgi, cgi_length);
  bool list_form = copy_header("tmpl/header.tmpl", view, escaped_cgi);

  EntryArgs args{};  // built with the first entry: a daemon without torrents needs none
  int held = 0, shown = 0, in_each[FILTER_COUNT] = {};
  double rate_down = 0, rate_up = 0;
  static StatusReader reader;
  status_reader_open(&reader, sock);
  int read_error = 0;
  const fl_stat_t *entry_stat;
  const fl_info_t *entry_info;
  while (read_status_entry_fd(&reader, &entry_stat, &entry_info, &read_error)) {
    const fl_stat_t &stat = *entry_stat;
    const fl_info_t &info = *entry_info;
    ++held;
    for (int f = 0; f < FILTER_COUNT; ++f)
      if (in_filter(static_cast<Filter>(f), stat)) ++in_each[f];
    rate_down += static_cast<double>(stat.rateDownload);
    rate_up += static_cast<double>(stat.rateUpload);
    if (narrowed && (!in_filter(view.filter, stat) || !name_holds(info.name, text_length(info.name), view.search)))
      continue;
    ++shown;
    if (!args.list) entry_args_init(args, escaped_cgi);
    render_entry(args, stat, info);
  }
  // A read that ended in silence, not at the daemon's close.
  bool cut = read_error == EAGAIN || read_error == EWOULDBLOCK;
  qSedArgFree(args.list);

  Q_Entry *footer = sed_arg_put_new(nullptr, "${CGI}", escaped_cgi, strlen(escaped_cgi));
  footer = page_extras(footer, view, escaped_cgi, held, shown, in_each, rate_down, rate_up, cut, summary_sock);
  if (list_form) footer = list_actions(footer, shown, view);
  qSedFile(footer, footer_path, stdout);
  fputs("<p class=\"Text\" align=\"left\"> Completed Torrents:<br>", stdout);
  for_each_file(completed_dir, list_completed_file, cgi);
  fputs("</body></html>", stdout);
  qSedArgFree(footer);
  if (escaped_cgi != short_escaped) free(escaped_cgi);
  close(sock);
}

void statusdel_page(const char *action) {
  remove_download(qValueDefault("", "filename"));
  status_page(action);
}
