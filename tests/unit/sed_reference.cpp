// The one-pass renderer as it was before templates were compiled; see
// sed_reference.h.
#include "sed_reference.h"

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr char include_open[] = "<!--#include file=\"";
constexpr size_t include_open_length = sizeof include_open - 1;  // 19
constexpr char include_close[] = "\"-->";
// Includes nest at most this deep, and a file never includes itself, directly
// or through others: either is reported in the page instead of being
// rendered, so no template set can make rendering recurse without end or
// multiply without bound.
constexpr int max_include_depth = 16;
// The paths being rendered, outermost first: rendering_chain[d] at depth d.
const char *rendering_chain[max_include_depth + 1];

bool is_being_rendered(const char *path, int depth) {
  for (int d = 0; d <= depth; ++d)
    if (strcmp(rendering_chain[d], path) == 0) return true;
  return false;
}

struct TrieNode {
  unsigned char byte;
  int32_t first_child;
  int32_t next_sibling;
  int32_t entry;  // list position of the first node named by this path, or -1
};

struct Trie {
  TrieNode *nodes;
  int32_t count;
  const Q_Entry **entries;  // by list position
  size_t *name_lengths;
  bool stops[256];          // bytes where the scan must look closer: '<' and each name's first
};

void *checked_malloc(size_t size) {
  void *block = malloc(size ? size : 1);
  if (!block) abort();
  return block;
}

int32_t child_of(const Trie &trie, int32_t node, unsigned char byte) {
  for (int32_t c = trie.nodes[node].first_child; c >= 0; c = trie.nodes[c].next_sibling)
    if (trie.nodes[c].byte == byte) return c;
  return -1;
}

void build_trie(Trie &trie, const Q_Entry *first) {
  size_t entry_count = 0, total_length = 0;
  for (const Q_Entry *e = first; e; e = e->next) {
    ++entry_count;
    total_length += strlen(e->name);
  }
  trie.nodes = static_cast<TrieNode *>(checked_malloc((total_length + 1) * sizeof(TrieNode)));
  trie.entries = static_cast<const Q_Entry **>(checked_malloc(entry_count * sizeof(Q_Entry *)));
  trie.name_lengths = static_cast<size_t *>(checked_malloc(entry_count * sizeof(size_t)));
  memset(trie.stops, 0, sizeof trie.stops);
  trie.stops[static_cast<unsigned char>(include_open[0])] = true;
  trie.nodes[0] = TrieNode{0, -1, -1, -1};
  trie.count = 1;
  int32_t position = 0;
  for (const Q_Entry *e = first; e; e = e->next, ++position) {
    trie.entries[position] = e;
    trie.name_lengths[position] = strlen(e->name);
    int32_t node = 0;
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(e->name); *p; ++p) {
      int32_t next = child_of(trie, node, *p);
      if (next < 0) {
        next = trie.count++;
        trie.nodes[next] = TrieNode{*p, -1, trie.nodes[node].first_child, -1};
        trie.nodes[node].first_child = next;
      }
      node = next;
    }
    if (node != 0 && trie.nodes[node].entry < 0) trie.nodes[node].entry = position;
    if (e->name[0]) trie.stops[static_cast<unsigned char>(e->name[0])] = true;
  }
}

void free_trie(Trie &trie) {
  free(trie.nodes);
  free(trie.entries);
  free(trie.name_lengths);
}

// The first list node, in list order, whose name the text at `p` begins with.
const Q_Entry *match_at(const Trie &trie, const char *p, const char *end, size_t *name_length) {
  int32_t node = 0, best = INT32_MAX;
  for (; p < end; ++p) {
    node = child_of(trie, node, static_cast<unsigned char>(*p));
    if (node < 0) break;
    if (trie.nodes[node].entry >= 0 && trie.nodes[node].entry < best) best = trie.nodes[node].entry;
  }
  if (best == INT32_MAX) return nullptr;
  *name_length = trie.name_lengths[best];
  return trie.entries[best];
}

// The whole file in memory, NUL-terminated; null when it cannot be read.
char *read_whole_file(const char *path, size_t *length) {
  int fd = open(path, O_RDONLY);
  if (fd < 0) return nullptr;
  struct stat info;
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    close(fd);
    return nullptr;
  }
  size_t size = static_cast<size_t>(info.st_size);
  char *text = static_cast<char *>(malloc(size + 1));
  if (!text) {
    close(fd);
    return nullptr;
  }
  size_t have = 0;
  while (have < size) {
    ssize_t n = read(fd, text + have, size - have);
    if (n <= 0) break;
    have += static_cast<size_t>(n);
  }
  close(fd);
  text[have] = '\0';
  *length = strlen(text);  // the template ends at its first NUL byte
  return text;
}

int render_file(const Trie &trie, const char *path, FILE *out, int depth);
bool file_known(const char *path);

void render_text(const Trie &trie, const char *text, size_t length, FILE *out, int depth) {
  const char *p = text, *end = text + length, *run = text;
  for (;;) {
    // Plain text is copied in runs; only a few bytes can start anything.
    while (p < end && !trie.stops[static_cast<unsigned char>(*p)]) ++p;
    if (p == end) break;
    unsigned char c = static_cast<unsigned char>(*p);
    if (c == '<' && static_cast<size_t>(end - p) >= include_open_length &&
        memcmp(p, include_open, include_open_length) == 0) {
      fwrite(run, 1, static_cast<size_t>(p - run), out);
      const char *path_start = p + include_open_length;
      const char *close = static_cast<const char *>(
          memmem(path_start, static_cast<size_t>(end - path_start), include_close, sizeof include_close - 1));
      if (!close) {
        fputs("[qSedStr: an error occurred while processing 'include' directive - ending tag not found]", out);
        run = ++p;
        continue;
      }
      size_t path_length = static_cast<size_t>(close - path_start);
      char *path = static_cast<char *>(checked_malloc(path_length + 1));
      memcpy(path, path_start, path_length);
      path[path_length] = '\0';
      if (is_being_rendered(path, depth))
        fprintf(out, "[qSedStr: an error occurred while processing 'include' directive - file(%s) includes itself]",
                path);
      else if (depth + 1 > max_include_depth)
        fprintf(out, "[qSedStr: an error occurred while processing 'include' directive - file(%s) nested too deep]",
                path);
      else if (file_known(path))
        render_file(trie, path, out, depth + 1);
      else
        fprintf(out, "[qSedStr: an error occurred while processing 'include' directive - file(%s) open fail]", path);
      free(path);
      p = run = close + sizeof include_close - 1;
      continue;
    }
    size_t name_length = 0;
    if (const Q_Entry *entry = match_at(trie, p, end, &name_length)) {
      fwrite(run, 1, static_cast<size_t>(p - run), out);
      fputs(entry->value, out);
      p = run = p + name_length;
      continue;
    }
    ++p;
  }
  fwrite(run, 1, static_cast<size_t>(p - run), out);
}

bool file_known(const char *path) {
  struct stat info;
  return stat(path, &info) == 0;
}

int render_file(const Trie &trie, const char *path, FILE *out, int depth) {
  rendering_chain[depth] = path;
  size_t length = 0;
  char *text = read_whole_file(path, &length);
  if (!text) return 0;
  render_text(trie, text, length, out, depth);
  free(text);
  return 1;
}

}  // namespace

int reference_sed_file(const Q_Entry *first, const char *filename, FILE *out) {
  Trie trie;
  build_trie(trie, first);
  int rendered = render_file(trie, filename, out, 0);
  free_trie(trie);
  return rendered;
}
