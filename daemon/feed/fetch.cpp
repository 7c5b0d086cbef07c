/*
 * Downloads one http or https address into a FetchBody and reports a FetchStatus, calling libcurl
 * through a table of function pointers bound at the first fetch. fetch_url blocks inside
 * easy_perform, which calls back on the same thread: on_data appends what arrives and holds it to
 * the size ceiling, on_progress asks the caller whether to give up. Both share one Transfer on
 * fetch_url's stack, and what they record there helps decide the status afterwards. The body holds
 * data only when the status is ok.
 */
#include "fetch.h"

#include "lazy_library.h"

#include <curl/curl.h>

#include <cstdlib>
#include <cstring>
#include <utility>

#ifndef FENLOW_CURL_LIBRARY
#define FENLOW_CURL_LIBRARY "libcurl.so.4"
#endif

// Leaves `other` empty, so that its destructor frees null and the block has one owner.
FetchBody::FetchBody(FetchBody &&other) noexcept
    : data(std::exchange(other.data, nullptr)), size(std::exchange(other.size, 0)),
      capacity(std::exchange(other.capacity, 0)) {}

FetchBody &FetchBody::operator=(FetchBody &&other) noexcept {
  // Without this check a self-move would free the block and then keep the dangling pointer.
  if (this != &other) {
    free(data);
    data = std::exchange(other.data, nullptr);
    size = std::exchange(other.size, 0);
    capacity = std::exchange(other.capacity, 0);
  }
  return *this;
}

FetchBody::~FetchBody() { free(data); }

void fetch_body_free(FetchBody *body) { *body = FetchBody(); }

namespace {

// libcurl is loaded on the first fetch, not with the program: with its TLS
// and the libraries it pulls in (GnuTLS, Kerberos, LDAP, SSH) it would take
// some 4 MiB of a daemon that is never given a URL for new torrents.
struct Curl {
  CURLcode (*global_init)(long flags);
  CURL *(*easy_init)();
  CURLcode (*easy_setopt)(CURL *, CURLoption, ...);
  CURLcode (*easy_perform)(CURL *);
  CURLcode (*easy_getinfo)(CURL *, CURLINFO, ...);
  void (*easy_cleanup)(CURL *);
  const char *(*easy_strerror)(CURLcode);
};

bool bind_curl(void *library, Curl *api, std::string *error) {
  if (!LAZY_LIBRARY_FIND(library, curl_global_init, &api->global_init) ||
      !LAZY_LIBRARY_FIND(library, curl_easy_init, &api->easy_init) ||
      !LAZY_LIBRARY_FIND(library, curl_easy_setopt, &api->easy_setopt) ||
      !LAZY_LIBRARY_FIND(library, curl_easy_perform, &api->easy_perform) ||
      !LAZY_LIBRARY_FIND(library, curl_easy_getinfo, &api->easy_getinfo) ||
      !LAZY_LIBRARY_FIND(library, curl_easy_cleanup, &api->easy_cleanup) ||
      !LAZY_LIBRARY_FIND(library, curl_easy_strerror, &api->easy_strerror))
    return false;
  // lazy_library_get calls this inside its call_once, so libcurl's global setup runs once however
  // many threads fetch. It comes after the lookups because it needs the first of them.
  if (api->global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK) return true;
  *error = "libcurl cannot be set up";
  return false;
}

// A load that fails is not tried again: later fetches get the stored error until the process
// restarts.
LazyLibrary<Curl> curl_library{FENLOW_CURL_LIBRARY, bind_curl};

constexpr size_t FIRST_BLOCK = 64 * 1024;

// Makes room for `needed` bytes in all, at most `ceiling`.
bool grow(FetchBody *body, size_t needed, size_t ceiling) {
  if (needed <= body->capacity) return true;
  // Doubles from the first block: 200 KiB needed gives 64, 128, then 256 KiB. Past half the
  // ceiling it jumps to the ceiling itself, which keeps the doubling from overshooting. Callers
  // ask for no more than the ceiling, or the loop would not end.
  size_t capacity = body->capacity ? body->capacity : FIRST_BLOCK;
  while (capacity < needed) capacity = capacity > ceiling / 2 ? ceiling : capacity * 2;
  if (capacity > ceiling) capacity = ceiling;
  char *data = static_cast<char *>(realloc(body->data, capacity));
  // A failed realloc leaves the old block valid and still owned by `body`, which frees it later.
  if (!data) return false;
  body->data = data;
  body->capacity = capacity;
  return true;
}

struct Transfer {
  CURL *curl;
  FetchBody *body;
  size_t ceiling;
  bool too_large;
  bool reserved;
  FetchCancelled cancelled;
  void *context;
};

size_t on_data(char *data, size_t size, size_t count, void *user) {
  auto *transfer = static_cast<Transfer *>(user);
  size_t length = size * count;
  FetchBody *body = transfer->body;
  // body->size never exceeds the ceiling, so the subtraction cannot wrap. With a ceiling of 100
  // and 90 bytes held, a piece of 20 is refused since 20 > 10.
  if (length > transfer->ceiling - body->size) {
    transfer->too_large = true;
    return 0;  // ends the transfer with CURLE_WRITE_ERROR
  }
  if (!transfer->reserved) {
    // The announced size at once, when there is one.
    transfer->reserved = true;
    curl_off_t announced = -1;
    // The table is used directly here because this callback runs only within easy_perform, after
    // fetch_url has had it bound. An unknown length (-1) or one above the ceiling reserves nothing
    // and leaves the limit to the check above.
    if (curl_library.api.easy_getinfo(transfer->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced) == CURLE_OK &&
        announced > 0 && static_cast<unsigned long long>(announced) <= transfer->ceiling &&
        !grow(body, static_cast<size_t>(announced), transfer->ceiling))
      return 0;
  }
  if (!grow(body, body->size + length, transfer->ceiling)) return 0;
  memcpy(body->data + body->size, data, length);
  body->size += length;
  return length;
}

int on_progress(void *user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto *transfer = static_cast<Transfer *>(user);
  // A null `cancelled` means the transfer cannot be called off; a nonzero answer makes libcurl end
  // with CURLE_ABORTED_BY_CALLBACK.
  return transfer->cancelled && transfer->cancelled(transfer->context) ? 1 : 0;
}

}  // namespace

FetchStatus fetch_url(const char *url, const FetchLimits *limits, FetchCancelled cancelled, void *context,
                      FetchBody *body, std::string *error) {
  fetch_body_free(body);
  const Curl *curl_api = lazy_library_get(&curl_library, error);
  if (!curl_api) return FetchStatus::failed;
  CURL *curl = curl_api->easy_init();
  if (!curl) {
    *error = "libcurl cannot start a transfer";
    return FetchStatus::failed;
  }
  // Filled by position, so the order must follow the fields of Transfer.
  Transfer transfer{curl, body, limits->size_ceiling, false, false, cancelled, context};
  char message[CURL_ERROR_SIZE] = "";
  curl_api->easy_setopt(curl, CURLOPT_URL, url);
  curl_api->easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_api->easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_api->easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_api->easy_setopt(curl, CURLOPT_MAXREDIRS, limits->max_redirects);
  curl_api->easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, limits->connect_timeout_seconds);
  curl_api->easy_setopt(curl, CURLOPT_TIMEOUT, limits->total_timeout_seconds);
  // easy_setopt is variadic and converts nothing, so each value must already have the type libcurl
  // reads: curl_off_t here, long for the plain numbers. This option refuses an announced size
  // early; on_data covers answers that announce none.
  curl_api->easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(limits->size_ceiling));
  curl_api->easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_api->easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  // Makes a status of 400 or above an error, so that an error page is not taken for a feed.
  curl_api->easy_setopt(curl, CURLOPT_FAILONERROR, 1L);
  // Signals are the daemon's; a thread must not have libcurl's alarms.
  curl_api->easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  // The device itself is never reached through a proxy.
  curl_api->easy_setopt(curl, CURLOPT_NOPROXY, "localhost,127.0.0.1,::1");
  curl_api->easy_setopt(curl, CURLOPT_USERAGENT, "fenlowd");
  curl_api->easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_data);
  curl_api->easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
  curl_api->easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_api->easy_setopt(curl, CURLOPT_XFERINFODATA, &transfer);
  // libcurl calls the progress function only when this is off; without it cancelling would have no
  // effect.
  curl_api->easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_api->easy_setopt(curl, CURLOPT_ERRORBUFFER, message);

  CURLcode code = curl_api->easy_perform(curl);
  FetchStatus status = FetchStatus::ok;
  if (code != CURLE_OK) {
    // Tested first, because a refusal by on_data reaches here as a mere CURLE_WRITE_ERROR and
    // would otherwise count as failed.
    if (transfer.too_large || code == CURLE_FILESIZE_EXCEEDED) {
      status = FetchStatus::too_large;
      *error = "larger than " + std::to_string(limits->size_ceiling) + " bytes";
    } else if (code == CURLE_OPERATION_TIMEDOUT) {
      status = FetchStatus::timed_out;
      *error = "timed out";
    } else if (code == CURLE_ABORTED_BY_CALLBACK) {
      status = FetchStatus::cancelled;
      *error = "cancelled";
    } else {
      // Also covers a block that could not be allocated. The error buffer may stay empty, hence
      // the general text for the code.
      status = FetchStatus::failed;
      *error = message[0] ? message : curl_api->easy_strerror(code);
    }
    // Drops a partial answer, so that no caller parses a truncated one.
    fetch_body_free(body);
  }
  curl_api->easy_cleanup(curl);
  return status;
}
