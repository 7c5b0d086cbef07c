// The feed watcher's parsing of whatever a feed's address answers: feed_parse
// on the raw bytes, then the checks every link it hands back must pass.
#include "parse.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::vector<std::string> links;
  std::string reason;
  FeedAnswer answer = feed_parse(reinterpret_cast<const char *>(data), size, &links, &reason);
  if (answer == FeedAnswer::not_a_feed && (reason.empty() || !links.empty())) abort();
  if (links.size() > FEED_ITEMS_MAX) abort();
  for (const std::string &link : links) {
    std::string again = link;
    // Every link handed back is already clean and has a key.
    if (!feed_clean_link(&again) || again != link || feed_item_key(link).empty()) abort();
  }
  return 0;
}
