// libFuzzer target for the status stream reader: the input is what the
// daemon sends for "status". Every entry read is turned into the figures and
// texts the status page shows (sizes, two-decimal numbers, ratio, remaining
// time, escaped name and error), so that any field value the daemon can send
// meets the same code the page runs.
#include "figures.h"
#include "format.h"
#include "html.h"
#include "status_stream.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {

volatile size_t sink;

template <size_t N>
void escape_text(const char (&field)[N]) {
  static char escaped[6 * N + 1];
  sink = html_escape(escaped, field, text_length(field));
}

void show(const fl_stat_t &stat, const fl_info_t &info) {
  char buf[1024];
  sink = torrent_id(&info);
  format_bytes(buf, info.totalSize);
  format_bytes(buf, stat.downloaded);
  format_bytes(buf, stat.uploaded);
  format_two_decimals(buf, static_cast<double>(stat.progress) * 100.0);
  format_two_decimals(buf, static_cast<double>(stat.rateDownload));
  format_two_decimals(buf, static_cast<double>(stat.rateUpload));
  write_signed(buf, stat.peersTotal);
  format_two_decimals(buf, static_cast<double>(share_ratio(stat.uploaded, stat.downloaded)));
  int32_t seconds = remaining_seconds(info.totalSize, stat.progress, stat.rateDownload);
  format_time(buf, static_cast<uint64_t>(static_cast<int64_t>(seconds)));
  escape_text(info.name);
  escape_text(stat.errorString);
  write_signed(buf, stat.error ? stat.error : stat.status);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // fmemopen needs a buffer of at least one byte; an empty stream is a
  // daemon that closed at once.
  static const uint8_t nothing = 0;
  FILE *stream = fmemopen(const_cast<uint8_t *>(size ? data : &nothing), size, "r");
  if (!stream) abort();
  if (size == 0) fgetc(stream);
  static fl_stat_t stat;
  static fl_info_t info;
  while (read_status_entry(stream, &stat, &info)) show(stat, info);
  fclose(stream);
  return 0;
}
