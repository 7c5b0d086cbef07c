// Request decoding, lookups and the error page of the request library.
#include "request.h"
#include "support.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <string>
#include <vector>

using namespace std::string_literals;

namespace {

// The CGI variables and standard input of one run.
struct Cgi {
  // The rows fill these members with designated initializers, which C++ accepts only in
  // declaration order, so moving a member breaks the rows that name it.
  const char *cookie = nullptr;
  const char *query = nullptr;
  const char *method = nullptr;
  const char *content_type = nullptr;
  // A std::string rather than a C string, so that a body can carry NUL bytes and still report its
  // full size.
  std::string body = "";
  const char *content_length = nullptr;  // null: the body's size for a POST
};

// Starts a fresh run: forgets the request decoded last, then sets the CGI
// variables and standard input.
void start(const Cgi &cgi) {
  qFree();
  set_env("HTTP_COOKIE", cgi.cookie);
  set_env("QUERY_STRING", cgi.query);
  set_env("REQUEST_METHOD", cgi.method);
  set_env("CONTENT_TYPE", cgi.content_type);
  // Kept in a named variable because the pointer from c_str() must stay valid until set_env has
  // been called.
  std::string length = std::to_string(cgi.body.size());
  // An explicit length wins, even an empty or a wrong one, which is how the rows for short and
  // malformed bodies work. Otherwise a run with a method, GET included, gets the real body size,
  // and a run without a method gets null.
  set_env("CONTENT_LENGTH", cgi.content_length ? cgi.content_length : cgi.method ? length.c_str() : nullptr);
  // Nothing is decoded yet. Decoding waits for the first lookup, which lets a test set a body
  // limit after start() and lets the death tests meet the error page inside their own run.
  feed_stdin(cgi.body);
}

// The boundary here must stay the same as the one form() writes.
constexpr const char *form_type = "multipart/form-data; boundary=XyZ";

// A multipart/form-data body with the boundary "XyZ".
std::string form(const std::vector<std::string> &parts) {
  std::string body;
  // The CR LF after a part belongs to the delimiter that follows, not to the part's data. One part
  // P gives "--XyZ", CR LF, P, CR LF, "--XyZ--", CR LF.
  for (const std::string &p : parts) body += "--XyZ\r\n" + p + "\r\n";
  return body + "--XyZ--\r\n";
}

std::string part(const std::string &disposition, const std::string &data, const char *type = nullptr) {
  // The disposition is inserted as it stands, quotes and backslashes included, so a test can pass
  // odd or incomplete parameters.
  std::string headers = "Content-Disposition: form-data; " + disposition + "\r\n";
  if (type) headers += "Content-Type: "s + type + "\r\n";
  // The empty line ends the headers; everything after it is data. Without a type there is no
  // Content-Type line at all, which differs from an empty one.
  return headers + "\r\n" + data;
}

// Stands for a null result, so that a missing value and an empty one compare as different.
const std::string absent = "<absent>";

// The value of `name` with all its bytes, or `absent`.
std::string value_of(const char *name) {
  const char *v = qValue(name);
  // The length is asked for separately because a value may contain NUL bytes, where strlen would
  // stop early.
  return v ? std::string(v, qValueLength(name)) : absent;
}

// One lookup and its outcome; a row can also list names that must not be found, with `absent` as
// the value.
struct Expected {
  const char *name;
  std::string value;
};

class Request : public testing::Test {
 protected:
  // Runs after a failed assertion too, so no decoded request leaks into the next test. The CGI
  // variables stay set until the next start() replaces them.
  void TearDown() override { qFree(); }
};

TEST_F(Request, DecodesEveryPartOfTheRequest) {
  // The s suffix keeps the bytes after the first NUL, 28 in all. The look-alike has the letter c
  // between the CR LF and "--XyZ", so it does not begin a line and must not end the part.
  const std::string torrent = "d8:announce\0\r\n\r\nc--XyZ\r\n-\xff\0e"s;  // NULs, CR LF, a boundary look-alike
  struct Case {
    const char *label;
    Cgi cgi;
    std::vector<Expected> expected;
  } cases[] = {
      {"cookies, then the query string, then the body; the first value wins",
       {.cookie = "a=cookie; shared=c",
        .query = "a=query&b=query&b=second&shared=q",
        .method = "POST",
        .content_type = "application/x-www-form-urlencoded",
        .body = "a=body&b=body&c=body&c=again"},
       {{"a", "cookie"}, {"b", "query"}, {"c", "body"}, {"shared", "c"}}},
      {"plus and percent escapes, in names too",
       {.query = "greeting=hello+big%20world&sp%61ce%2Bd=%41%62c&plus=%2B%2b"},
       {{"greeting", "hello big world"}, {"space+d", "Abc"}, {"plus", "++"}}},
      {"cut and non-hexadecimal escapes stay as they stand",
       {.query = "a=%4&b=%zz&c=%&d=100%25&e=%4g%41&f=%%41&g=%0"},
       {{"a", "%4"}, {"b", "%zz"}, {"c", "%"}, {"d", "100%"}, {"e", "%4gA"}, {"f", "%A"}, {"g", "%0"}}},
      {"pieces without a value or without a name",
       {.query = "flag&empty=&=orphan&&last=1"},
       {{"flag", ""}, {"empty", ""}, {"", absent}, {"orphan", absent}, {"last", "1"}}},
      {"cookie pieces lose their leading blanks", {.cookie = "  sid=abc;  lang=de"}, {{"sid", "abc"}, {"lang", "de"}}},
      {"a GET request leaves the body unread",
       {.method = "GET", .body = "a=1", .content_length = "3"},
       {{"a", absent}}},
      {"a POST reads exactly CONTENT_LENGTH bytes",
       {.method = "POST", .body = "a=1&b=2", .content_length = "3"},
       {{"a", "1"}, {"b", absent}}},
      {"a NUL byte in a URL-encoded body stays in its value, as in an uploaded file",
       {.method = "POST", .body = "a=1\0x%41&b=2&c=3\0"s},
       {{"a", "1\0xA"s}, {"b", "2"}, {"c", "3\0"s}}},
      {"an empty CONTENT_LENGTH is an empty body",
       {.method = "POST", .body = "a=1", .content_length = ""},
       {{"a", absent}}},
      {"multipart with one part",
       {.method = "POST", .content_type = form_type, .body = form({part("name=\"action\"", "add")})},
       {{"action", "add"}, {"action.length", absent}, {"action.filename", absent}}},
      {"multipart with several parts and a file",
       {.method = "POST",
        .content_type = form_type,
        .body = form({part("name=\"action\"", "add"),
                      part("name=\"binary\"; filename=\"C:\\Users\\me\\My Files\\a b.torrent\"", torrent,
                           "application/x-bittorrent"),
                      part("name=\"note\"", "line1\r\nline2"), part("name=plain", "unquoted")})},
       {{"action", "add"},
        {"binary", torrent},
        {"binary.length", std::to_string(torrent.size())},
        {"binary.filename", "a b.torrent"},
        {"binary.contenttype", "application/x-bittorrent"},
        {"note", "line1\r\nline2"},
        {"plain", "unquoted"}}},
      {"parameters are read as tokens and quoted strings, their names matched whole",
       {.method = "POST",
        .content_type = form_type,
        .body = form({part("name=\"action\"", "add"),
                      part("filename=\"x name=action\"; name=\"binary\"", "file"),
                      part("xname=\"wrong\"; name=\"q;\\\"t\\\\\"; filename=\"C:\\dir\\a \\\"b\\\".torrent\"", "2")})},
       {{"action", "add"},
        {"binary", "file"},
        {"binary.filename", "x name=action"},
        {"q;\"t\\", "2"},
        {"q;\"t\\.filename", "a \"b\".torrent"},
        {"wrong", absent}}},
      {"a slash stays in the file name; a part without a type has an empty one",
       {.method = "POST",
        .content_type = form_type,
        .body = form({part("name=\"binary\"; filename=\"dir\\sub/x/y.torrent\"", "data")})},
       {{"binary.filename", "sub/x/y.torrent"}, {"binary.contenttype", ""}, {"binary.length", "4"}}},
      {"an empty file",
       {.method = "POST", .content_type = form_type, .body = form({part("name=\"binary\"; filename=\"\"", "")})},
       {{"binary", ""}, {"binary.length", "0"}, {"binary.filename", ""}}},
      {"the query string comes before a multipart body",
       {.query = "binary=fromquery",
        .method = "POST",
        .content_type = form_type,
        .body = form({part("name=\"binary\"; filename=\"f.torrent\"", "fromfile")})},
       {{"binary", "fromquery"}, {"binary.filename", "f.torrent"}}},
      {"a quoted boundary after a preamble",
       {.method = "POST",
        .content_type = "multipart/form-data; boundary=\"q b\"",
        .body = "preamble\r\n--q b\r\n" + part("name=\"a\"", "1") + "\r\n--q b--"},
       {{"a", "1"}}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    start(c.cgi);
    // Every lookup of a row reads the same decoded request. Escapes are decoded once, from left to
    // right: "sp%61ce%2Bd" becomes "space+d", where the decoded plus does not turn into a blank,
    // and in "%%41" the first percent sign stays while "%41" becomes A.
    for (const Expected &e : c.expected) EXPECT_EQ(value_of(e.name), e.value) << e.name;
  }
}

TEST_F(Request, UploadedFileComesFromItsPartAlone) {
  // The cookie and the query string use the very names under which an upload's details can be
  // looked up, and the first "binary" part has no file name. None of them may stand in for the
  // real file or alter its length, name or type.
  start({.cookie = "binary.length=0",
         .query = "binary=q&binary.length=1&binary.filename=q.torrent&binary.contenttype=text/q",
         .method = "POST",
         .content_type = form_type,
         .body = form({part("name=\"binary\"", "not a file"),
                       part("name=\"binary\"; filename=\"C:\\dir\\f.torrent\"", "d\0ta"s, "application/x-bittorrent"),
                       part("name=\"other\"; filename=\"o\"", "o")})});
  UploadedFile file;
  ASSERT_TRUE(uploaded_file("binary", &file));
  // The NUL is the second of four bytes, so the comparison has to use the reported length.
  EXPECT_EQ(std::string(file.data, file.length), "d\0ta"s);
  EXPECT_STREQ(file.filename, "f.torrent");
  EXPECT_STREQ(file.contenttype, "application/x-bittorrent");
  // "binary.filename" has a value for ordinary lookups, but it is no file part of its own.
  EXPECT_FALSE(uploaded_file("binary.filename", &file));
  start({.query = "binary=q&binary.length=1&binary.filename=q.torrent"});
  // With no body, matching names in the query string are not enough to make a file.
  EXPECT_FALSE(uploaded_file("binary", &file));
}

TEST_F(Request, IntegerValues) {
  // Leading blanks are skipped and reading stops at the first character that is no digit, so "
  // 7x" gives 7. Figures outside int are held at its ends: 2147483648 gives INT_MAX and
  // -2147483649 gives INT_MIN. The plus of "+5" is written %2B because a bare one would decode to
  // a blank.
  start({.query = "a=42&b=%20%207x&c=-12&d=abc&e=99999999999&f=-99999999999&g=2147483647&h=-2147483648"
                  "&i=%2B5&j=&k=007&l=2147483648&m=-2147483649"});
  const struct {
    const char *name;
    int value;
  } cases[] = {{"a", 42},      {"b", 7},       {"c", -12},      {"d", 0},       {"e", INT_MAX},
               {"f", INT_MIN}, {"g", INT_MAX}, {"h", INT_MIN},  {"i", 5},       {"j", 0},
               {"k", 7},       {"l", INT_MAX}, {"m", INT_MIN},  {"absent", 0}};
  // Text without a number, an empty value and an absent name all give 0, so a caller cannot tell
  // them from a real 0 by this result.
  for (const auto &c : cases) EXPECT_EQ(qiValue(c.name), c.value) << c.name;
}

TEST_F(Request, DefaultOnlyForAbsentValues) {
  start({.query = "empty="});
  // The default comes first and the name second. A name that is present with an empty value keeps
  // that empty value.
  EXPECT_STREQ(qValueDefault("dflt", "empty"), "");
  EXPECT_STREQ(qValueDefault("dflt", "absent"), "dflt");
  // A null default comes back as null, so callers that pass one must check the result.
  EXPECT_EQ(qValueDefault(nullptr, "absent"), nullptr);
}

TEST_F(Request, UrlEncoding) {
  // Escapes use lowercase digits and a blank becomes %20, not a plus. Bytes from 0x80 up must give
  // two digits as well: 0x80 is "%80", with no sign extension.
  const struct {
    std::string text, encoded;
  } cases[] = {
      {"", ""},
      {"azAZ09@./\\-_:", "azAZ09@./\\-_:"},
      {"a b&c=d", "a%20b%26c%3dd"},
      {"+%~?#;,'\"<>", "%2b%25%7e%3f%23%3b%2c%27%22%3c%3e"},
      {"\x01\x1f\x7f\x80\xff", "%01%1f%7f%80%ff"},
      {"/var/tmp/upload/_completed/a b.iso", "/var/tmp/upload/_completed/a%20b.iso"},
  };
  for (const auto &c : cases) {
    char *encoded = qURLencode(c.text.c_str());
    // One side is a std::string, so this compares the characters and not the pointers.
    EXPECT_EQ(encoded, c.encoded) << c.text;
    // The encoded text is a separate allocation that the caller owns and releases with free().
    free(encoded);
  }
}

TEST_F(Request, ScriptName) {
  const struct {
    const char *script_name;
    const char *expected;  // null: no name
  } cases[] = {
      {nullptr, nullptr},
      {"/cgi-bin/fenlowdcgi", "fenlowdcgi"},
      {"fenlowdcgi", "fenlowdcgi"},
      {"C:\\www\\cgi\\panel.cgi", "panel.cgi"},
      {"/a\\b/c", "c"},
      {"/a/b\\c", "c"},
      {"/cgi-bin/  panel \t", "panel"},
      {"/cgi-bin/", ""},
      {"", ""},
  };
  for (const auto &c : cases) {
    set_env("SCRIPT_NAME", c.script_name);
    // The name is what follows the last slash or backslash, whichever comes later, with blanks and
    // tabs trimmed: "/a/b\c" gives "c". A path ending in a slash gives an empty name; only an
    // unset variable gives null.
    const char *name = qCGIname();
    if (c.expected)
      EXPECT_STREQ(name, c.expected) << c.script_name;
    else
      EXPECT_EQ(name, nullptr);
  }
  // start() does not touch SCRIPT_NAME, so it has to be removed here or later tests would inherit
  // it.
  unsetenv("SCRIPT_NAME");
}

size_t count_of(const std::string &text, const std::string &piece) {
  size_t count = 0;
  // The search moves on by one character, not by the length of the piece, so overlapping
  // occurrences count too: "aa" occurs twice in "aaa".
  for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++count;
  return count;
}

// After lookups_without_cookies() a cookie supplies nothing; after
// lookups_from_body_only() neither a cookie nor the query string does: not a
// value the body lacks, not one ahead of the body's.
TEST_F(Request, LookupsCanLeaveCookiesAndQueryOut) {
  // "data" has a different value in each source, so the value found tells which source answered;
  // "only" exists in the cookie and "q" in the query string alone.
  const struct {
    const char *label;
    Cgi cgi;
  } cases[] = {
      {"URL-encoded body",
       {.cookie = "data=delete; only=cookie", .query = "data=query&q=1", .method = "POST", .body = "data=keep&b=2"}},
      {"multipart body",
       {.cookie = "data=delete; only=cookie",
        .query = "data=query&q=1",
        .method = "POST",
        .content_type = form_type,
        .body = form({part("name=\"data\"", "keep"), part("name=\"b\"", "2")})}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.label);
    start(c.cgi);
    EXPECT_EQ(value_of("data"), "delete");  // the usual order: cookies first
    // The request has been decoded by the lookup above, so the restriction has to work on later
    // lookups and not just on decoding. The second one below narrows the same run further.
    lookups_without_cookies();
    EXPECT_EQ(value_of("data"), "query");
    EXPECT_EQ(value_of("only"), absent);
    EXPECT_EQ(qiValue("q"), 1);
    lookups_from_body_only();
    EXPECT_EQ(value_of("data"), "keep");
    EXPECT_EQ(value_of("b"), "2");
    EXPECT_EQ(value_of("only"), absent);
    EXPECT_EQ(value_of("q"), absent);
    EXPECT_EQ(qiValue("q"), 0);
    // A value left out by the restriction counts as absent, so the default applies although the
    // cookie did send one.
    EXPECT_STREQ(qValueDefault("none", "only"), "none");
    // A new run starts with every source again.
    start(c.cgi);
    EXPECT_EQ(value_of("only"), "cookie");
  }
}

using RequestDeathTest = Request;

// GoogleTest runs suites whose names end in DeathTest before the others. The alias gives these
// tests such a name while keeping the clean-up of Request.
TEST_F(RequestDeathTest, ContentTypeIsWrittenOnce) {
  std::string out = output_of_exiting_run(
      [] {
        qContentType("text/html");
        qContentType("text/plain");
        exit(0);
      },
      0);
  // The whole output is compared, so the second call must add nothing, not even a blank line.
  EXPECT_EQ(out, response_frame_headers + "Content-Type: text/html\n\n"s);
}

TEST_F(RequestDeathTest, ErrorPageEscapesItsMessage) {
  // Escaping has to follow formatting: the angle brackets, ampersand and apostrophes come from the
  // format, the double quote from an argument, and all must arrive escaped.
  std::string out = output_of_exiting_run([] { qError("bad <%s> & '%d'", "x\"y", 5); }, 1);
  // rfind with position 0 can match only at the very start, which makes this a prefix test.
  EXPECT_EQ(out.rfind(response_frame_headers + "Content-Type: text/html\n\n"s, 0), 0u) << out;
  EXPECT_NE(out.find("bad &lt;x&quot;y&gt; &amp; &#39;5&#39;"), std::string::npos) << out;
}

TEST_F(RequestDeathTest, BadRequestsEndWithTheErrorPage) {
  // A well-formed part, so that rows built on it fail because of the boundary or the framing
  // around it and not because of the part itself.
  const std::string named_part = part("name=\"a\"", "value");
  const struct {
    const char *label;
    Cgi cgi;
    const char *message;
  } cases[] = {
      {"body shorter than CONTENT_LENGTH",
       {.method = "POST", .body = "a=1", .content_length = "10"},
       "Request body is shorter than CONTENT_LENGTH"},
      {"CONTENT_LENGTH with a letter", {.method = "POST", .content_length = "12a"}, "CONTENT_LENGTH is not a number."},
      {"CONTENT_LENGTH of letters", {.method = "POST", .content_length = "abc"}, "CONTENT_LENGTH is not a number."},
      {"negative CONTENT_LENGTH", {.method = "POST", .content_length = "-5"}, "CONTENT_LENGTH is not a number."},
      {"CONTENT_LENGTH with a blank", {.method = "POST", .content_length = " 3"}, "CONTENT_LENGTH is not a number."},
      {"CONTENT_LENGTH beyond any size", {.method = "POST", .content_length = "99999999999999999999999"}, "too large"},
      {"CONTENT_LENGTH of the largest size", {.method = "POST", .content_length = "18446744073709551614"}, "too large"},
      {"CONTENT_LENGTH too large to allocate", {.method = "POST", .content_length = "1000000000000000"}, "too large"},
      {"multipart without a boundary",
       {.method = "POST", .content_type = "multipart/form-data", .body = form({named_part})},
       "Malformed multipart request: no boundary."},
      {"multipart with an empty boundary",
       {.method = "POST", .content_type = "multipart/form-data; boundary=", .body = form({named_part})},
       "Malformed multipart request: no boundary."},
      {"multipart whose boundary never occurs",
       {.method = "POST", .content_type = form_type, .body = "a=1&b=2"},
       "Malformed multipart request"},
      {"multipart ending inside a part",
       {.method = "POST", .content_type = form_type, .body = "--XyZ\r\n" + named_part},
       "Malformed multipart request"},
      {"multipart ending right after a delimiter",
       {.method = "POST", .content_type = form_type, .body = "--XyZ\r\n" + named_part + "\r\n--XyZ"},
       "Malformed multipart request"},
      {"multipart ending inside part headers",
       {.method = "POST", .content_type = form_type, .body = "--XyZ\r\nContent-Disposition: form-data; name=\"a\""},
       "Malformed multipart request"},
      {"a part with only a file name",
       {.method = "POST", .content_type = form_type, .body = form({part("filename=\"x.torrent\"", "data")})},
       "Malformed multipart request: a part has no name."},
      {"a part with an empty name",
       {.method = "POST", .content_type = form_type, .body = form({part("name=\"\"", "data")})},
       "Malformed multipart request: a part has no name."},
      {"a part without headers is not merged into the next part",
       {.method = "POST",
        .content_type = form_type,
        .body = "--XyZ\r\n\r\nstray\r\n--XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nzzz\r\n--XyZ--\r\n"},
       "Malformed multipart request: a part has no name."},
      {"part headers without their blank line do not run into the next part",
       {.method = "POST",
        .content_type = form_type,
        .body = "--XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\n--XyZ\r\n" + named_part + "\r\n--XyZ--\r\n"},
       "Malformed multipart request: part headers not ended."},
      {"a part without a disposition",
       {.method = "POST", .content_type = form_type, .body = form({"Content-Type: text/plain\r\n\r\ndata"})},
       "Malformed multipart request: a part has no name."},
  };
  for (const auto &c : cases) {
    // Every bad request is tried twice, since an error may strike before or after the page's
    // header has gone out.
    for (bool header_first : {false, true}) {
      SCOPED_TRACE(std::string(c.label) + (header_first ? ", header already written" : ""));
      start(c.cgi);
      std::string out = output_of_exiting_run(
          [header_first] {
            if (header_first) qContentType("text/html");
            // This lookup triggers the decoding, which must end the run with status 1 instead of
            // returning.
            qValue("a");
          },
          1);
      EXPECT_EQ(out.rfind(response_frame_headers + "Content-Type: text/html\n\n"s, 0), 0u) << out;
      // The error page writes the header itself only when it has not been written yet; a second
      // one would show up as text in the page.
      EXPECT_EQ(count_of(out, "Content-Type:"), 1u) << out;
      // The rows may give just a fragment of the message, as "too large" does, so this searches
      // the output instead of comparing it whole.
      EXPECT_NE(out.find(c.message), std::string::npos) << out;
    }
  }
}

// The ceiling holds at every size, the edges included: a body of exactly
// the limit is taken, one byte more is refused before any of it is read (the
// refused runs get no body at all: reading would end in "shorter than
// CONTENT_LENGTH" instead).
TEST_F(RequestDeathTest, BodyLimit) {
  // The limit is compared by value, so "0000000010" passes a limit of 10. The refusal quotes the
  // length as it was sent, even one with 23 digits that fits no 64-bit number.
  const struct {
    size_t limit;
    std::string body;
    const char *length;
    const char *refusal;  // null: taken
  } cases[] = {
      {10, "a=45678901", "10", nullptr},
      {10, "a=45678901", "0000000010", nullptr},
      {10, "", "11", "The request body of 11 bytes is too large: this panel takes at most 10 bytes."},
      {10, "", "100", "of 100 bytes is too large"},
      {0, "", "0", nullptr},
      {0, "", "1", "The request body of 1 bytes is too large: this panel takes at most 0 bytes."},
      {16777216, "", "99999999999999999999999", "of 99999999999999999999999 bytes is too large"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::to_string(c.limit) + " / " + c.length);
    start({.method = "POST", .body = c.body, .content_length = c.length});
    // Must come before the first lookup, as that is when the body is read.
    qSetBodyLimit(c.limit);
    if (c.refusal) {
      // A refusal ends the process, so it needs a run of its own; an accepted body is looked up
      // directly in the test.
      std::string out = output_of_exiting_run([] { qValue("a"); }, 1);
      EXPECT_NE(out.find(c.refusal), std::string::npos) << out;
    } else {
      // substr(2) drops "a=", leaving the eight characters "45678901"; an empty body supplies no
      // value at all.
      EXPECT_EQ(value_of("a"), c.body.empty() ? absent : c.body.substr(2));
    }
  }
  // The limit outlives a single request, so it is raised again to keep later tests in this process
  // from running under the last row's 16777216 bytes.
  qSetBodyLimit(SIZE_MAX);
}

}  // namespace
