// One bounded HTTP(S) download into memory (libcurl, loaded at the first).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#ifndef FEED_SIZE_CEILING
// The largest feed or .torrent file read: the panel's ceiling for an upload.
#define FEED_SIZE_CEILING (16u * 1024u * 1024u)
#endif

struct FetchLimits {
  long connect_timeout_seconds = 20;
  long total_timeout_seconds = 120;
  size_t size_ceiling = FEED_SIZE_CEILING;
  long max_redirects = 5;
};

// The bytes of an answer in one block grown with realloc: glibc moves a large
// block by remapping its pages, so a body near the ceiling never needs room
// for two copies, as a doubling std::string would.
struct FetchBody {
  char *data = nullptr;
  size_t size = 0;
  size_t capacity = 0;

  FetchBody() = default;
  FetchBody(FetchBody &&other) noexcept;
  FetchBody &operator=(FetchBody &&other) noexcept;
  FetchBody(const FetchBody &) = delete;
  FetchBody &operator=(const FetchBody &) = delete;
  ~FetchBody();
  std::string_view view() const { return std::string_view(data ? data : "", size); }
};

// Empties `body` and gives its memory back.
void fetch_body_free(FetchBody *body);

enum class FetchStatus { ok, failed, timed_out, too_large, cancelled };

// Polled during the transfer (at least once a second); answering true ends
// it with FetchStatus::cancelled.
using FetchCancelled = bool (*)(void *context);


// Downloads `url` (http or https only, also after redirects; TLS peers
// verified) into `body`. Anything but a 2xx answer fails. `error` says why a
// fetch did not succeed, in a few words.
FetchStatus fetch_url(const char *url, const FetchLimits *limits, FetchCancelled cancelled, void *context,
                      FetchBody *body, std::string *error);
