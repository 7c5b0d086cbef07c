// Template rendering speed: time grows with the template's size and does not
// depend on how many placeholders the argument list holds.
#include "request.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

namespace {

// A scratch folder for the generated templates, removed at exit.
char scratch_dir[4096];

void remove_scratch() {
  std::string command = std::string("rm -rf '") + scratch_dir + "'";
  if (system(command.c_str()) != 0) fprintf(stderr, "could not remove %s\n", scratch_dir);
}

const char *scratch() {
  if (!scratch_dir[0]) {
    const char *base = getenv("TMPDIR");
    snprintf(scratch_dir, sizeof scratch_dir, "%s/fenlow-bench-XXXXXX", base && *base ? base : "/tmp");
    if (!mkdtemp(scratch_dir)) abort();
    atexit(remove_scratch);
  }
  return scratch_dir;
}

std::string name_of(int i) {
  char name[16];
  snprintf(name, sizeof name, "${P%05d}", i);
  return name;
}

// Writes a template of about `size` bytes of HTML with a placeholder every
// 64 bytes, taking the `names` placeholders in turn; answers its path.
std::string write_template(size_t size, int names) {
  std::string path = std::string(scratch()) + "/t-" + std::to_string(size) + "-" + std::to_string(names);
  std::string text;
  text.reserve(size + 64);
  for (int i = 0; text.size() < size; ++i)
    text += "<tr><td class=\"name\">" + name_of(i % names) + "</td><td>a b c d e f g h</td></tr>\n";
  FILE *f = fopen(path.c_str(), "wb");
  if (!f || fwrite(text.data(), 1, text.size(), f) != text.size()) abort();
  fclose(f);
  return path;
}

Q_Entry *list_of(int names) {
  Q_Entry *list = nullptr;
  // Values of one length, so that the output's size does not depend on `names`.
  for (int i = 0; i < names; ++i) list = qSedArgAdd(list, name_of(i).c_str(), "value %05d", i);
  return list;
}

void render(benchmark::State &state, const std::string &path, Q_Entry *list, int64_t n) {
  FILE *out = fopen("/dev/null", "w");
  for (auto _ : state) benchmark::DoNotOptimize(qSedFile(list, path.c_str(), out));
  fclose(out);
  qSedArgFree(list);
  state.SetComplexityN(n);
}

// 15 placeholders (as for a torrent entry), template from 4 KiB to 4 MiB.
void BM_RenderBySize(benchmark::State &state) {
  size_t size = static_cast<size_t>(state.range(0));
  std::string path = write_template(size, 15);
  render(state, path, list_of(15), state.range(0));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_RenderBySize)->RangeMultiplier(4)->Range(4 << 10, 4 << 20)->Complexity(benchmark::oN);

// A 1 MiB template, 1 to 4096 placeholders in the list.
void BM_RenderByPlaceholders(benchmark::State &state) {
  int names = static_cast<int>(state.range(0));
  std::string path = write_template(1 << 20, names);
  render(state, path, list_of(names), state.range(0));
  state.SetBytesProcessed(state.iterations() * (1 << 20));
}
BENCHMARK(BM_RenderByPlaceholders)->RangeMultiplier(4)->Range(1, 4096)->Complexity(benchmark::o1);

// The fixed cost of one rendering: a 64-byte template, 1 to 4096 placeholders
// in the list (the renderer indexes the list's names once per call).
void BM_RenderSetupByPlaceholders(benchmark::State &state) {
  int names = static_cast<int>(state.range(0));
  std::string path = write_template(64, names);
  render(state, path, list_of(names), state.range(0));
}
BENCHMARK(BM_RenderSetupByPlaceholders)->RangeMultiplier(4)->Range(1, 4096)->Complexity(benchmark::oN);

}  // namespace
