// The request library: decoding of the CGI request, the response helpers
// every page shares, and the template renderer.
//
// The whole request is decoded on the first lookup: cookies (HTTP_COOKIE),
// then the query string, then the body of a POST (URL-encoded pairs, or the
// parts of a multipart form, whose files stay in memory). The first value
// stored under a name is the one every lookup answers.
//
// Percent escapes that are cut short or not hexadecimal ("%4", "%zz") are
// kept as they stand, the percent sign included.
#pragma once

#include <cstddef>
#include <cstdio>

// One placeholder of a template argument list: the placeholder text, its
// formatted value, and the next node in list order. The value's length (up to
// its first NUL byte) and the size of its buffer let a node be given a new
// value of similar size without allocating.
struct Q_Entry {
  char *name;
  char *value;
  Q_Entry *next;
  size_t value_length;
  size_t value_capacity;
};

// Request lookups. The returned texts live until qFree().
const char *qValue(const char *name);
const char *qValueDefault(const char *defstr, const char *name);
int qiValue(const char *name);
// Every value of `name` in lookup order (a form's checkboxes of one name),
// at most `most` of them into `values`; answers how many there are in all.
size_t qValues(const char *name, const char **values, size_t most);
// Length in bytes of the first value of `name` (values such as uploaded files
// may hold NUL bytes); 0 when absent.
size_t qValueLength(const char *name);

// From now on every lookup (qValue and the others) answers only values of
// the request's body, as if there were no cookies and no query string. For
// actions whose fields must come from the form that was posted, never from a
// cookie another page on the same host name set, nor from a link.
void lookups_from_body_only(void);
// From now on lookups leave the cookies out: the query string and the body
// still count, in that order. For pages whose address says what they show.
void lookups_without_cookies(void);

// The largest request body a run takes in, in bytes; a larger CONTENT_LENGTH
// ends the run with the error page before any of the body is read. Call it
// before the first lookup.
void qSetBodyLimit(size_t bytes);
// A CGI variable such as HTTP_RANGE or REQUEST_METHOD, or `nullstr` when the
// web server did not set it.
const char *qGetenvDefault(const char *nullstr, const char *envname);

// The file uploaded in the multipart field `name`, taken from its part
// alone: values stored under NAME, NAME.length, NAME.filename or
// NAME.contenttype by the cookies or the query string do not count. The file
// name is as qValue("NAME.filename") reports it; the content type is ""
// when the part has none. False when the body carries no file of that name.
struct UploadedFile {
  const char *data;
  size_t length;
  const char *filename;
  const char *contenttype;
};
bool uploaded_file(const char *name, UploadedFile *file);

// Writes the headers every response carries, then "Content-Type: <type>\n\n";
// only the first time in a run. Every response ends its header block here.
void qContentType(const char *mimetype);
// The headers qContentType writes before "Content-Type": no other site may
// show any of the panel's pages in a frame.
extern const char response_frame_headers[];
// The last component of SCRIPT_NAME, trimmed of blanks; null when unset.
const char *qCGIname(void);
// A malloc'ed copy with every byte but [A-Za-z0-9@./\-_:] as %xx.
char *qURLencode(const char *str);
// Writes `size` bytes to the open file `fd` (retrying after signals and
// short writes). Answers the count written, short of `size` when a write
// failed; errno then says why.
size_t write_all(int fd, const char *data, size_t size);
// Writes `size` bytes to `filename`. Answers the number of bytes written,
// or -1 when the file cannot be opened; a count short of `size` means the
// write (or the close that flushes it) failed.
long qSaveStr(const char *data, size_t size, const char *filename, const char *mode);
// Copies a file to standard output; answers the count or -1.
long qCatFile(const char *filename);
// The error page: header (unless already written), the message, exit(1).
[[noreturn]] void qError(const char *format, ...) __attribute__((format(printf, 1, 2)));
// The same page with a plain-words `advice` below the message (null: none)
// and, with `retry_seconds` above 0, a reload after that many seconds of
// `retry_url` (null: the address the page was asked for) and a link to it.
[[noreturn]] void qErrorPage(const char *message, const char *advice, int retry_seconds, const char *retry_url);
void qFree(void);

// Template argument list and renderer.
Q_Entry *qSedArgAdd(Q_Entry *first, const char *name, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
int qSedFile(Q_Entry *first, const char *filename, FILE *fpout);
void qSedArgFree(Q_Entry *first);

// Adds or replaces a placeholder with a value already formatted, without the
// 1023-byte limit of qSedArgAdd (an HTML-escaped value may be longer than
// the text it escapes).
Q_Entry *sed_arg_put(Q_Entry *first, const char *name, const char *value, size_t value_length);
// Adds a placeholder to a list that does not hold that name yet (a page
// that puts each of its names once): no search for it among the others.
Q_Entry *sed_arg_put_new(Q_Entry *first, const char *name, const char *value, size_t value_length);
// Gives one node of a list a new value, reusing its buffer where it fits: a
// page that renders many entries with the same names keeps one list and
// changes only the values. The value holds no NUL byte in its first
// `value_length` bytes.
void sed_value_set(Q_Entry *node, const char *value, size_t value_length);
// Room for a value of up to `size` - 1 bytes formatted straight into the
// node: answers its buffer; the caller then stores the text's length (up to
// its NUL byte) in value_length.
char *sed_value_room(Q_Entry *node, size_t size);
