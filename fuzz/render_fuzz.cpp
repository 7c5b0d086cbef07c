// libFuzzer target for the template renderer, through the calls the pages
// use: qSedArgAdd, qSedFile, qSedArgFree.
//
// Input: fields separated by the two bytes FF FF:
//   the template text (file "t"), three files it may include ("a", "b",
//   "c", named as include paths), then placeholder names and values in
//   turn. A missing include file is left absent. Files are written into the
//   working folder chosen at start-up.
#include "request.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

FILE *nowhere;

void put_file(const char *name, const std::string &content) {
  FILE *f = fopen(name, "wb");
  if (!f) abort();
  if (!content.empty() && fwrite(content.data(), 1, content.size(), f) != content.size()) abort();
  if (fclose(f) != 0) abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  // FENLOW_FUZZ_FOLDER: a folder to work in (scripts/test-fuzz gives one in
  // memory, as the files are written for every input); else a fresh one.
  char scratch[] = "/tmp/fenlow-render-fuzz-XXXXXX";
  const char *folder = getenv("FENLOW_FUZZ_FOLDER");
  if (!folder) folder = mkdtemp(scratch);
  if (!folder || chdir(folder) != 0) abort();
  nowhere = fopen("/dev/null", "w");
  if (!nowhere) abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::vector<std::string> fields;
  const char *p = reinterpret_cast<const char *>(data);
  const char *end = p + size;
  while (true) {
    const void *sep = memmem(p, static_cast<size_t>(end - p), "\xff\xff", 2);
    const char *stop = sep ? static_cast<const char *>(sep) : end;
    fields.emplace_back(p, static_cast<size_t>(stop - p));
    if (!sep) break;
    p = stop + 2;
  }

  static const char *const files[] = {"t", "a", "b", "c"};
  for (size_t i = 0; i < 4; ++i) {
    if (i < fields.size())
      put_file(files[i], fields[i]);
    else
      unlink(files[i]);
  }
  Q_Entry *args = nullptr;
  // The pages never add a nameless placeholder or a value past the 1023
  // bytes qSedArgAdd takes (both end the run with the error page).
  for (size_t i = 4; i + 1 < fields.size(); i += 2)
    if (fields[i].c_str()[0]) args = qSedArgAdd(args, fields[i].c_str(), "%.1023s", fields[i + 1].c_str());
  qSedFile(args, "t", nowhere);
  // A second page of the same run, as the status page renders one template
  // per torrent, then the release that ends a run.
  qSedFile(args, "t", nowhere);
  qSedArgFree(args);
  qFree();
  return 0;
}
