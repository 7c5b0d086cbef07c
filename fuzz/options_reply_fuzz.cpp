// libFuzzer target for the daemon's answer to "getopt": the options page
// reads at most 1023 bytes into a zeroed buffer of 1024 and hands it to the
// parser; here any input is cut the same way.
#include "options_reply.h"
#include "request.h"

#include <cstdint>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  char buf[1024];
  memset(buf, 0, sizeof buf);
  memcpy(buf, data, size < sizeof buf - 1 ? size : sizeof buf - 1);
  Q_Entry *args = add_reply_settings(nullptr, buf);
  qSedArgFree(args);
  return 0;
}
