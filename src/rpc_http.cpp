// The HTTP side of the remote-control protocol. In this order, so that a
// request that is refused costs as little as possible: the host name (the
// dispatcher's check, before anything), a request another site's page made a
// browser send, a body past the ceiling (refused before a byte of it is
// read), the session id (409 with the right one, the body left unread), and
// only then the body, its JSON and the method.
//
// The session id is the daemon's token for its run ("torrents"): every run
// of the panel finds the same one while the daemon runs, and a restarted
// daemon has a new one, so clients see 409 once and carry on.
#include "paths.h"
#include "request.h"
#include "request_origin.h"
#include "rpc.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <unistd.h>

namespace {

const char SESSION_HEADER[] = "X-Transmission-Session-Id";

void respond_text(const char *status, const char *extra_header, const char *text) {
  printf("Status: %s\n", status);
  if (extra_header) printf("%s\n", extra_header);
  qContentType("text/plain");
  fputs(text, stdout);
  fputc('\n', stdout);
}

// CONTENT_LENGTH as a number; -1 when absent or not a number, -2 when past
// the ceiling (the digits are never turned into a number that overflows).
long long content_length() {
  const char *text = qGetenvDefault("", "CONTENT_LENGTH");
  if (!*text) return 0;
  unsigned long long value = 0;
  for (const char *p = text; *p; ++p) {
    if (*p < '0' || *p > '9') return -1;
    value = value * 10 + static_cast<unsigned>(*p - '0');
    if (value > max_body_bytes || p - text > 18) return -2;
  }
  return static_cast<long long>(value);
}

bool read_body(char *body, size_t length) {
  size_t have = 0;
  while (have < length) {
    ssize_t got = read(STDIN_FILENO, body + have, length - have);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    have += static_cast<size_t>(got);
  }
  return true;
}

// The same bytes, without telling by its time how much of a guess matched.
bool same_id(const char *given, const char *ours) {
  size_t a = strlen(given), b = strlen(ours);
  unsigned char differ = a != b;
  for (size_t i = 0; i < b; ++i) differ |= static_cast<unsigned char>(ours[i] ^ (i < a ? given[i] : 0));
  return differ == 0;
}

}  // namespace

void rpc_answer(const rapidjson::Document *request, RpcState *state, rapidjson::StringBuffer *buffer) {
  JsonOut out(*buffer);
  const JsonValue *method = json_member(request, "method");
  const JsonValue *arguments = json_member(request, "arguments");
  out.StartObject();
  json_key(out, "arguments");
  out.StartObject();
  const char *result;
  if (!request->IsObject()) result = "the request is not a JSON object";
  else if (!method || !method->IsString()) result = "no method name";
  else if (arguments && !arguments->IsObject()) result = "arguments must be an object";
  else result = rpc_run_method(method->GetString(), arguments, out, state);
  out.EndObject();
  json_key(out, "result");
  out.String(result);
  if (const JsonValue *tag = json_member(request, "tag")) {
    json_key(out, "tag");
    tag->Accept(out);
  }
  out.EndObject();
}

// "/transmission/rpc", with or without a trailing slash; a run of slashes
// counts as one, as a client that joins its base address and "rpc/" may
// double one.
bool rpc_path(const char *path_info) {
  if (!path_info) return false;
  static const char wanted[] = "/transmission/rpc/";
  size_t k = 0;
  for (const char *p = path_info; *p; ++p) {
    if (*p == '/' && p[1] == '/') continue;
    if (k >= sizeof wanted - 1 || *p != wanted[k]) return false;
    ++k;
  }
  return k == sizeof wanted - 2 || k == sizeof wanted - 1;
}

void rpc_page() {
  if (cross_site_request(false)) {
    respond_text("403 Forbidden", nullptr, "This request came from another site's page; the remote-control "
                                           "protocol serves programs, not other sites.");
    return;
  }
  long long length = content_length();
  if (length == -2) {
    char text[160];
    snprintf(text, sizeof text, "The request is larger than this panel takes (%llu bytes).", max_body_bytes);
    respond_text("413 Payload Too Large", nullptr, text);
    return;
  }
  if (length < 0) {
    respond_text("400 Bad Request", nullptr, "CONTENT_LENGTH is not a number.");
    return;
  }
  RpcState state{};
  state.now = static_cast<long long>(time(nullptr));
  if (!rpc_fetch_session(&state)) {
    respond_text("503 Service Unavailable", "Retry-After: 10",
                 "The torrent daemon is not running or not answering; try again once it runs.");
    rpc_state_free(&state);
    return;
  }
  const char *given = qGetenvDefault("", "HTTP_X_TRANSMISSION_SESSION_ID");
  if (!same_id(given, state.session)) {
    char header[128];
    snprintf(header, sizeof header, "%s: %s", SESSION_HEADER, state.session);
    respond_text("409 Conflict", header,
                 "Send this request again with the header X-Transmission-Session-Id this answer carries.");
    rpc_state_free(&state);
    return;
  }
  if (strcmp(qGetenvDefault("", "REQUEST_METHOD"), "POST") != 0) {
    respond_text("405 Method Not Allowed", "Allow: POST", "The remote-control protocol takes a POST.");
    rpc_state_free(&state);
    return;
  }
  char *body = static_cast<char *>(malloc(static_cast<size_t>(length) + 1));
  if (!body || !read_body(body, static_cast<size_t>(length))) {
    free(body);
    respond_text("400 Bad Request", nullptr, "The request body is shorter than CONTENT_LENGTH.");
    rpc_state_free(&state);
    return;
  }
  {
    rapidjson::Document request;
    if (!json_parse(&request, body, static_cast<size_t>(length)))
      respond_text("400 Bad Request", nullptr, "The request is not JSON.");
    else {
      rapidjson::StringBuffer buffer;
      rpc_answer(&request, &state, &buffer);
      qContentType("application/json");
      fwrite(buffer.GetString(), 1, buffer.GetSize(), stdout);
    }
  }
  free(body);
  rpc_state_free(&state);
}
