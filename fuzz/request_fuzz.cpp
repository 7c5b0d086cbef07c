// libFuzzer target for request decoding: one fuzz input becomes one CGI
// request (environment plus a body on standard input), which is decoded and
// looked up through the library's public calls, then released.
//
// Input layout:
//   byte 0       flags
//                  bits 0-1  REQUEST_METHOD: 0 unset, 1 "GET", 2 and 3 "POST"
//                  bits 2-3  CONTENT_TYPE: 0 unset,
//                            1 "application/x-www-form-urlencoded",
//                            2 "multipart/form-data; boundary=" + type field,
//                            3 the type field as it stands
//                  bits 4-6  CONTENT_LENGTH: 0 the body's length, 1 unset,
//                            2 one byte less than the body, 3 one byte more,
//                            4 the length field as it stands, 5 empty,
//                            6 a number past SIZE_MAX, 7 a size no allocation
//                            gets
//                  bit 7     a body limit of half the body's length (else none)
//   then fields separated by the two bytes FF FF, in this order:
//     QUERY_STRING, HTTP_COOKIE, SCRIPT_NAME, type field, length field,
//     an extra name to look up, and the body (the rest of the input, so it
//     may hold any bytes). A missing field leaves its variable unset.
#include "request.h"

#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/mman.h>
#include <unistd.h>

// Defined by the request library when built with REQUEST_ERROR_HOOK.
extern void (*request_error_hook)(void);

namespace {

jmp_buf error_return;

[[noreturn]] void return_from_error(void) { longjmp(error_return, 1); }

enum Field { QUERY, COOKIE, SCRIPT, TYPE, LENGTH, NAME, BODY, FIELD_COUNT };

struct Input {
  std::string field[FIELD_COUNT];
  bool present[FIELD_COUNT];
};

void split(const uint8_t *data, size_t size, Input *input) {
  const char *p = reinterpret_cast<const char *>(data);
  const char *end = p + size;
  for (int i = 0; i < FIELD_COUNT; ++i) {
    input->present[i] = false;
    input->field[i].clear();
  }
  for (int i = 0; i < FIELD_COUNT && p <= end; ++i) {
    const char *stop = end;
    if (i != BODY) {
      const void *sep = memmem(p, static_cast<size_t>(end - p), "\xff\xff", 2);
      if (sep) stop = static_cast<const char *>(sep);
    }
    input->present[i] = true;
    input->field[i].assign(p, static_cast<size_t>(stop - p));
    if (stop == end) break;
    p = stop + 2;
  }
}

void set_or_unset(const char *variable, bool present, const std::string &value) {
  if (present)
    setenv(variable, value.c_str(), 1);  // stops at a NUL, as a real environment would
  else
    unsetenv(variable);
}

// Presents `body` on standard input: exactly these bytes, then end of file.
void present_body(const std::string &body) {
  if (ftruncate(STDIN_FILENO, 0) != 0) abort();
  size_t done = 0;
  while (done < body.size()) {
    ssize_t n = pwrite(STDIN_FILENO, body.data() + done, body.size() - done, static_cast<off_t>(done));
    if (n <= 0) abort();
    done += static_cast<size_t>(n);
  }
  if (lseek(STDIN_FILENO, 0, SEEK_SET) != 0) abort();
}

volatile unsigned sink;

// Reads every byte of a value the library answers, so a value that runs past
// its allocation shows up under AddressSanitizer; the library ends every
// value with a NUL after its length.
void touch(const char *name) {
  const char *value = qValue(name);
  size_t length = qValueLength(name);
  if (!value) {
    if (length != 0) abort();
    return;
  }
  unsigned sum = 0;
  for (size_t i = 0; i <= length; ++i) sum += static_cast<unsigned char>(value[i]);
  if (value[length] != '\0') abort();
  sink = sum;
  char *encoded = qURLencode(value);
  if (strlen(encoded) < strlen(value)) abort();
  free(encoded);
  sink = static_cast<unsigned>(qiValue(name));
  if (qValueDefault("default", name) != value) abort();
}

void lookups(const Input &input) {
  static const char *const names[] = {
      "action", "id", "filename", "a", "binary", "binary.length", "binary.filename", "binary.contenttype",
  };
  for (const char *name : names) touch(name);
  UploadedFile file;
  if (uploaded_file("binary", &file)) {
    unsigned sum = 0;
    for (size_t i = 0; i < file.length; ++i) sum += static_cast<unsigned char>(file.data[i]);
    sink = sum + static_cast<unsigned>(strlen(file.filename) + strlen(file.contenttype));
  }
  if (input.present[NAME]) touch(input.field[NAME].c_str());
  if (const char *script = qCGIname()) sink = static_cast<unsigned>(strlen(script));
}

}  // namespace

extern "C" const char *__asan_default_options(void) {
  // An allocation past 64 MiB fails the way it does on the device (null from
  // malloc), which the library reports through its error page.
  return "allocator_may_return_null=1:max_allocation_size_mb=64";
}

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  // Error pages and headers go nowhere; libFuzzer reports on stderr.
  if (!freopen("/dev/null", "w", stdout)) abort();
  int body = memfd_create("request-body", 0);
  if (body < 0 || dup2(body, STDIN_FILENO) < 0) abort();
  close(body);
  request_error_hook = return_from_error;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  static Input input;  // static: no destructor is skipped by the longjmp
  unsigned flags = data[0];
  split(data + 1, size - 1, &input);

  static const char *const methods[] = {nullptr, "GET", "POST", "POST"};
  const char *method = methods[flags & 3];
  if (method)
    setenv("REQUEST_METHOD", method, 1);
  else
    unsetenv("REQUEST_METHOD");

  switch ((flags >> 2) & 3) {
    case 0: unsetenv("CONTENT_TYPE"); break;
    case 1: setenv("CONTENT_TYPE", "application/x-www-form-urlencoded", 1); break;
    case 2: setenv("CONTENT_TYPE", ("multipart/form-data; boundary=" + input.field[TYPE]).c_str(), 1); break;
    default: set_or_unset("CONTENT_TYPE", input.present[TYPE], input.field[TYPE]); break;
  }

  size_t body_length = input.field[BODY].size();
  switch ((flags >> 4) & 7) {
    case 0: setenv("CONTENT_LENGTH", std::to_string(body_length).c_str(), 1); break;
    case 1: unsetenv("CONTENT_LENGTH"); break;
    case 2: setenv("CONTENT_LENGTH", std::to_string(body_length ? body_length - 1 : 0).c_str(), 1); break;
    case 3: setenv("CONTENT_LENGTH", std::to_string(body_length + 1).c_str(), 1); break;
    case 4: set_or_unset("CONTENT_LENGTH", input.present[LENGTH], input.field[LENGTH]); break;
    case 5: setenv("CONTENT_LENGTH", "", 1); break;
    case 6: setenv("CONTENT_LENGTH", "99999999999999999999999", 1); break;
    default: setenv("CONTENT_LENGTH", "18446744073709551614", 1); break;
  }

  qSetBodyLimit((flags & 0x80) ? body_length / 2 : SIZE_MAX);
  set_or_unset("QUERY_STRING", input.present[QUERY], input.field[QUERY]);
  set_or_unset("HTTP_COOKIE", input.present[COOKIE], input.field[COOKIE]);
  set_or_unset("SCRIPT_NAME", input.present[SCRIPT], input.field[SCRIPT]);
  present_body(input.field[BODY]);

  if (setjmp(error_return) == 0) lookups(input);
  // After an error page the library has already released the request;
  // releasing twice must be harmless.
  qFree();
  return 0;
}
