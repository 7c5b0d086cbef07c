// Template argument lists and the template renderer.
//
// The status page renders the same few templates once per torrent, with
// lists that differ only in their values. So a template is compiled once per
// run for the names of the list it is rendered with: its text, includes
// expanded in place, becomes literal runs and slots, a slot standing for the
// value of one list node. Matching happens only while compiling, so the
// output cannot depend on the values, which are never scanned. Rendering then
// copies runs and values into one buffer that goes out with one call.
#include "request_internal.h"

#include <climits>
#include <cstdarg>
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
constexpr char include_error[] = "[qSedStr: an error occurred while processing 'include' directive - ";
// Includes nest at most this deep, and a file never includes itself, directly
// or through others: either is reported in the page instead of being
// rendered, so no template set can make rendering recurse without end or
// multiply without bound.
constexpr int max_include_depth = 16;

// A file as the file system knows it: "tmpl/f", "./tmpl/f" and a hard link
// to it are one file.
struct FileId {
  dev_t device;
  ino_t inode;
};

// The files being compiled, outermost first: index d at include depth d.
const char *chain_paths[max_include_depth + 1];
FileId chain_ids[max_include_depth + 1];

bool includes_itself(FileId id, int depth) {
  for (int d = 0; d <= depth; ++d)
    if (chain_ids[d].device == id.device && chain_ids[d].inode == id.inode) return true;
  return false;
}

// Whether a path of that spelling is being compiled at depth 0 to `depth`.
bool path_in_use(const char *path, int depth) {
  for (int d = 0; d <= depth; ++d)
    if (strcmp(chain_paths[d], path) == 0) return true;
  return false;
}

void *checked_malloc(size_t size) {
  void *block = malloc(size ? size : 1);
  if (!block) qError("Out of memory.");
  return block;
}

void *checked_realloc(void *block, size_t size) {
  void *grown = realloc(block, size ? size : 1);
  if (!grown) qError("Out of memory.");
  return grown;
}

char *copy_text(const char *text, size_t length) {
  char *copy = static_cast<char *>(checked_malloc(length + 1));
  memcpy(copy, text, length);
  copy[length] = '\0';
  return copy;
}

// Every node ever created or freed moves this on: a list whose first node and
// generation are unchanged still has the same nodes in the same order.
uint64_t list_generation = 1;

// ---- Matching the list's names, kept once per compile.
//
// A template's lists are short (a page's dozen or two names, nearly all
// "${...}"), so a name is found by going down the list in order with each
// name's first four bytes as one word: a stop byte costs a few compares,
// and nothing is built beyond the names' lengths and words.

struct NameSet {
  const char *names;  // the list's names in order, each with its NUL
  size_t names_size;
  int32_t count;
  const char **name_at;  // by list position
  size_t *name_lengths;
  // Each name's first four bytes (fewer for a shorter name) as one word,
  // and the mask of the bytes it has: the text's next four bytes, masked,
  // equal the head of every name they may begin.
  uint32_t *heads;
  uint32_t *masks;
  // Room for the lists pages make, so that most compiles allocate nothing here.
  static constexpr size_t kept_names = 32;
  const char *kept_name_room[kept_names];
  size_t kept_length_room[kept_names];
  uint32_t kept_head_room[kept_names];
  uint32_t kept_mask_room[kept_names];
  bool stops[256];       // bytes where the scan must look closer: '<' and each name's first
  // The first bytes of the names as a list while there are at most two of
  // them (the names of a page usually all start with '$'): memchr then finds
  // the next one, and memmem the next include.
  unsigned char stop_list[2];
  int stop_count;  // 3: more than two
};

uint32_t head_word(const char *p) {
  uint32_t word;
  memcpy(&word, p, sizeof word);
  return word;
}

void build_set(NameSet &set) {
  size_t entry_count = 0;
  for (const char *name = set.names; name < set.names + set.names_size; name += strlen(name) + 1) ++entry_count;
  bool kept = entry_count <= NameSet::kept_names;
  set.name_at = kept ? set.kept_name_room : static_cast<const char **>(checked_malloc(entry_count * sizeof(char *)));
  set.name_lengths = kept ? set.kept_length_room : static_cast<size_t *>(checked_malloc(entry_count * sizeof(size_t)));
  set.heads = kept ? set.kept_head_room : static_cast<uint32_t *>(checked_malloc(entry_count * sizeof(uint32_t)));
  set.masks = kept ? set.kept_mask_room : static_cast<uint32_t *>(checked_malloc(entry_count * sizeof(uint32_t)));
  set.count = static_cast<int32_t>(entry_count);
  memset(set.stops, 0, sizeof set.stops);
  set.stops[static_cast<unsigned char>(include_open[0])] = true;
  set.stop_count = 0;
  int32_t position = 0;
  for (const char *name = set.names; position < set.count; ++position) {
    size_t length = strlen(name);
    set.name_at[position] = name;
    set.name_lengths[position] = length;
    char head[4] = {}, mask[4] = {};
    memcpy(head, name, length < 4 ? length : 4);
    memset(mask, 0xff, length < 4 ? length : 4);
    set.heads[position] = head_word(head);
    set.masks[position] = head_word(mask);
    if (length == 0) set.heads[position] = 1;  // names nothing: no masked text equals it
    unsigned char first = static_cast<unsigned char>(name[0]);
    name += length + 1;
    if (!first) continue;
    bool listed = false;
    for (int i = 0; i < set.stop_count && i < 2; ++i) listed = listed || set.stop_list[i] == first;
    if (!listed) {
      if (set.stop_count < 2) set.stop_list[set.stop_count] = first;
      set.stop_count = set.stop_count < 3 ? set.stop_count + 1 : 3;
    }
    set.stops[first] = true;
  }
}

// Finds, for a text being scanned forwards, the next byte where a name or an
// include may start.
class StopFinder {
 public:
  StopFinder(const NameSet &set, const char *end) : set_(set), end_(end) {}
  // The first place at or after `p` where a name or an include may start, or the end.
  const char *next(const char *p) {
    if (set_.stop_count > 2) {
      while (p < end_ && !set_.stops[static_cast<unsigned char>(*p)]) ++p;
      return p;
    }
    const char *first = end_;
    for (int i = 0; i <= set_.stop_count; ++i) {
      if (!next_[i] || next_[i] < p) {
        if (i == set_.stop_count)
          next_[i] = next_include(p);
        else
          next_[i] = static_cast<const char *>(memchr(p, set_.stop_list[i], static_cast<size_t>(end_ - p)));
        if (!next_[i]) next_[i] = end_;
      }
      if (next_[i] < first) first = next_[i];
    }
    return first;
  }

 private:
  // The next include directive at or after `p`, found by its '#', which
  // HTML holds far more rarely than '<'; null when there is none.
  const char *next_include(const char *p) const {
    constexpr size_t hash_at = 4;  // "<!--#"
    static_assert(include_open[hash_at] == '#');
    if (static_cast<size_t>(end_ - p) < include_open_length) return nullptr;
    for (const char *at = p + hash_at; at < end_;) {
      const char *hash = static_cast<const char *>(memchr(at, '#', static_cast<size_t>(end_ - at)));
      if (!hash) return nullptr;
      const char *start = hash - hash_at;
      if (static_cast<size_t>(end_ - start) >= include_open_length && memcmp(start, include_open, include_open_length) == 0)
        return start;
      at = hash + 1;
    }
    return nullptr;
  }

  const NameSet &set_;
  const char *end_;
  // Where each listed byte, then the include, was last found; null: not looked for.
  const char *next_[3] = {nullptr, nullptr, nullptr};
};

void free_set(NameSet &set) {
  if (set.name_at != set.kept_name_room) free(set.name_at);
  if (set.name_lengths != set.kept_length_room) free(set.name_lengths);
  if (set.heads != set.kept_head_room) free(set.heads);
  if (set.masks != set.kept_mask_room) free(set.masks);
}

// The list position of the first node, in list order, whose name the text at
// `p` begins with; -1 when there is none. An empty name names nothing.
int32_t match_at(const NameSet &set, const char *p, const char *end) {
  size_t room = static_cast<size_t>(end - p);
  if (room < 4) {
    for (int32_t i = 0; i < set.count; ++i) {
      size_t length = set.name_lengths[i];
      if (length && length <= room && memcmp(p, set.name_at[i], length) == 0) return i;
    }
    return -1;
  }
  uint32_t head = head_word(p);
  for (int32_t i = 0; i < set.count; ++i) {
    if ((head & set.masks[i]) != set.heads[i]) continue;
    size_t length = set.name_lengths[i];
    if (length <= 4 || (length <= room && memcmp(p + 4, set.name_at[i] + 4, length - 4) == 0)) return i;
  }
  return -1;
}

// ---- Template files, read once per run.

// The whole file in memory, NUL-terminated; null when it cannot be read.
char *read_whole_file(const char *path, size_t *length, FileId *id) {
  int fd = open(path, O_RDONLY);
  if (fd < 0) return nullptr;
  struct stat info;
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    close(fd);
    return nullptr;
  }
  *id = FileId{info.st_dev, info.st_ino};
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

// Files included by several templates (every status template shares its
// cells) are read once, not once per template compiled.
struct CachedFile {
  char *path;  // in path_room when it fits
  char *text;  // null: could not be read
  size_t length;
  FileId id;
  char path_room[48];  // a template's path, mostly: no block of its own
};

void free_cached_file(CachedFile &slot) {
  if (slot.path != slot.path_room) free(slot.path);
  free(slot.text);
  slot.path = slot.text = nullptr;
  slot.length = 0;
}
constexpr int file_slots = 8;
CachedFile files[file_slots];
int files_next = 0;

// The slot holding `path`, read now if need be. A slot whose text is still
// being compiled by an including file (depth 0 to depth - 1) is never reused;
// null when every slot is such a one.
CachedFile *cached_file(const char *path, int depth) {
  for (CachedFile &slot : files)
    if (slot.path && strcmp(slot.path, path) == 0) return &slot;
  for (int tried = 0; tried < file_slots; ++tried) {
    CachedFile &slot = files[files_next];
    files_next = (files_next + 1) % file_slots;
    if (slot.path && path_in_use(slot.path, depth - 1)) continue;
    free_cached_file(slot);
    slot.text = read_whole_file(path, &slot.length, &slot.id);
    size_t path_length = strlen(path);
    slot.path = path_length < sizeof slot.path_room ? slot.path_room : copy_text(path, path_length);
    memcpy(slot.path, path, path_length + 1);
    return &slot;
  }
  return nullptr;
}

// Whether the file system knows a file of that path, and which file it is;
// one already read in this run needs no second look.
bool file_known(const char *path, FileId *id) {
  for (const CachedFile &slot : files)
    if (slot.text && strcmp(slot.path, path) == 0) {
      *id = slot.id;
      return true;
    }
  struct stat info;
  if (stat(path, &info) != 0) return false;
  *id = FileId{info.st_dev, info.st_ino};
  return true;
}

// ---- Compiling: a template's text as literal runs, each followed by a slot.

// `literal_length` bytes of the literal text, then the value of the list node
// at position `slot` (none when -1).
struct Piece {
  uint32_t literal_length;  // a longer run is split over pieces without a slot
  int32_t slot;
};

struct Builder {
  char *literals;
  size_t literals_length, literals_capacity;
  Piece *pieces;
  size_t piece_count, piece_capacity;
  size_t run_start;  // where in `literals` the piece being built begins
  bool includes;     // an include directive was met
};

// Room for a template of common size, so that it is compiled without
// growing its buffers step by step.
void reserve(Builder &b) {
  b.literals_capacity = 4096;
  b.literals = static_cast<char *>(checked_malloc(b.literals_capacity));
  b.piece_capacity = 64;
  b.pieces = static_cast<Piece *>(checked_malloc(b.piece_capacity * sizeof(Piece)));
}

// A builder kept for the rest of the run gives back the room it did not
// use, where that is worth a call.
void shrink_to_fit(Builder &b) {
  constexpr size_t worth = 1024;
  if (b.literals_capacity - b.literals_length >= worth) {
    b.literals = static_cast<char *>(checked_realloc(b.literals, b.literals_length));
    b.literals_capacity = b.literals_length ? b.literals_length : 1;
  }
  if ((b.piece_capacity - b.piece_count) * sizeof(Piece) >= worth) {
    b.pieces = static_cast<Piece *>(checked_realloc(b.pieces, b.piece_count * sizeof(Piece)));
    b.piece_capacity = b.piece_count ? b.piece_count : 1;
  }
}

void emit_text(Builder &b, const char *text, size_t length) {
  if (length == 0) return;
  if (length > b.literals_capacity - b.literals_length) {
    size_t capacity = b.literals_capacity * 2 + length;
    b.literals = static_cast<char *>(checked_realloc(b.literals, capacity));
    b.literals_capacity = capacity;
  }
  memcpy(b.literals + b.literals_length, text, length);
  b.literals_length += length;
}

void emit_text(Builder &b, const char *text) { emit_text(b, text, strlen(text)); }

void emit_piece(Builder &b, int32_t slot) {
  if (b.piece_count == b.piece_capacity) {
    b.piece_capacity = b.piece_capacity * 2 + 8;
    b.pieces = static_cast<Piece *>(checked_realloc(b.pieces, b.piece_capacity * sizeof(Piece)));
  }
  uint64_t run = b.literals_length - b.run_start;  // 64 bits: no always-false test where size_t has 32
  while (run > UINT32_MAX) {
    b.pieces[b.piece_count++] = Piece{UINT32_MAX, -1};
    run -= UINT32_MAX;
    if (b.piece_count == b.piece_capacity) {
      b.piece_capacity = b.piece_capacity * 2 + 8;
      b.pieces = static_cast<Piece *>(checked_realloc(b.pieces, b.piece_capacity * sizeof(Piece)));
    }
  }
  b.pieces[b.piece_count++] = Piece{static_cast<uint32_t>(run), slot};
  b.run_start = b.literals_length;
}

void emit_include_error(Builder &b, const char *path, const char *what) {
  emit_text(b, include_error);
  emit_text(b, "file(");
  emit_text(b, path);
  emit_text(b, what);
}

bool compile_file(const NameSet &set, const char *path, Builder &b, int depth);
void compile_include(const NameSet &set, const char *path, FileId id, Builder &b, int depth);

void compile_text(const NameSet &set, const char *text, size_t length, Builder &b, int depth) {
  const char *p = text, *end = text + length, *run = text;
  StopFinder stops(set, end);
  for (;;) {
    // Plain text is copied in runs; only a few bytes can start anything.
    p = stops.next(p);
    if (p == end) break;
    unsigned char c = static_cast<unsigned char>(*p);
    if (c == '<' && static_cast<size_t>(end - p) >= include_open_length && p[1] == include_open[1] &&
        memcmp(p, include_open, include_open_length) == 0) {
      emit_text(b, run, static_cast<size_t>(p - run));
      b.includes = true;
      const char *path_start = p + include_open_length;
      const char *close = static_cast<const char *>(
          memmem(path_start, static_cast<size_t>(end - path_start), include_close, sizeof include_close - 1));
      if (!close) {
        emit_text(b, include_error);
        emit_text(b, "ending tag not found]");
        run = ++p;
        continue;
      }
      size_t path_length = static_cast<size_t>(close - path_start);
      char short_path[256];
      char *path = path_length < sizeof short_path ? short_path : copy_text(path_start, path_length);
      if (path == short_path) {
        memcpy(short_path, path_start, path_length);
        short_path[path_length] = '\0';
      }
      FileId id;
      bool known = file_known(path, &id);
      if (known && includes_itself(id, depth))
        emit_include_error(b, path, ") includes itself]");
      else if (depth + 1 > max_include_depth)
        emit_include_error(b, path, ") nested too deep]");
      else if (known)
        compile_include(set, path, id, b, depth + 1);
      else
        emit_include_error(b, path, ") open fail]");
      if (path != short_path) free(path);
      p = run = close + sizeof include_close - 1;
      continue;
    }
    int32_t position = match_at(set, p, end);
    if (position >= 0) {
      emit_text(b, run, static_cast<size_t>(p - run));
      emit_piece(b, position);
      p = run = p + set.name_lengths[position];
      continue;
    }
    ++p;
  }
  emit_text(b, run, static_cast<size_t>(p - run));
}

// Compiles the file at `path` into `b`; false when it cannot be read, in
// which case nothing has been added.
bool compile_file(const NameSet &set, const char *path, Builder &b, int depth) {
  chain_paths[depth] = path;
  if (CachedFile *file = cached_file(path, depth)) {
    if (!file->text) return false;
    chain_ids[depth] = file->id;
    compile_text(set, file->text, file->length, b, depth);
    return true;
  }
  size_t length = 0;
  char *text = read_whole_file(path, &length, &chain_ids[depth]);
  if (!text) return false;
  compile_text(set, text, length, b, depth);
  free(text);
  return true;
}

// Appends what `from` built to `b`.
void replay(Builder &b, const Builder &from) {
  const char *literal = from.literals;
  for (size_t i = 0; i < from.piece_count; ++i) {
    emit_text(b, literal, from.pieces[i].literal_length);
    literal += from.pieces[i].literal_length;
    emit_piece(b, from.pieces[i].slot);
  }
  emit_text(b, literal, from.literals_length - static_cast<size_t>(literal - from.literals));
}

void free_builder(Builder &b) {
  free(b.literals);
  free(b.pieces);
  b = Builder{};
}

// Included files without includes of their own, as compiled for a list's
// names: every status template includes the same cells, and the result
// depends only on the file and the names, not on who includes it.
struct CompiledInclude {
  FileId id;
  char *names;  // null: slot unused
  size_t names_size;
  Builder built;
};
constexpr int include_slots = 8;
CompiledInclude includes[include_slots];
int includes_next = 0;

void free_compiled_include(CompiledInclude &c) {
  free(c.names);
  free_builder(c.built);
  c = CompiledInclude{};
}

void compile_include(const NameSet &set, const char *path, FileId id, Builder &b, int depth) {
  for (const CompiledInclude &c : includes)
    if (c.names && c.id.device == id.device && c.id.inode == id.inode && c.names_size == set.names_size &&
        memcmp(c.names, set.names, set.names_size) == 0) {
      replay(b, c.built);
      return;
    }
  Builder own{};
  reserve(own);
  if (compile_file(set, path, own, depth)) replay(b, own);
  // A file that includes others is compiled afresh each time: what it
  // shows may depend on the chain of files that led to it.
  CompiledInclude &slot = includes[includes_next];
  if (own.includes || own.literals_length == 0) {
    free_builder(own);
    return;
  }
  includes_next = (includes_next + 1) % include_slots;
  free_compiled_include(slot);
  slot.id = id;
  slot.names = static_cast<char *>(checked_malloc(set.names_size));
  memcpy(slot.names, set.names, set.names_size);
  slot.names_size = set.names_size;
  shrink_to_fit(own);
  slot.built = own;
}

// ---- Compiled templates, kept for the rest of the run.

struct Compiled {
  char *path;  // null: slot unused
  bool readable;
  char *names;  // the list's names in order, each with its NUL
  size_t names_size;
  const Q_Entry *list;  // the list last found to carry those names ...
  uint64_t generation;  // ... and when
  const Q_Entry **nodes;  // that list's nodes by position
  size_t node_count;
  char *literals;
  size_t literals_length;
  Piece *pieces;
  size_t piece_count;
};
constexpr int compiled_slots = 32;
Compiled compiled[compiled_slots];
int compiled_next = 0;
Compiled *last = nullptr;  // the status page asks for the same template many times in a row

void free_compiled(Compiled &c) {
  free(c.nodes);  // with the names and the path
  free(c.pieces);  // with the literals
  c = Compiled{};
}

// Whether `first` carries the names `c` was compiled for, in the same order;
// when it does, `c` takes that list's nodes.
bool list_fits(Compiled &c, const Q_Entry *first) {
  if (c.list == first && c.generation == list_generation) return true;
  const char *name = c.names, *names_end = c.names + c.names_size;
  for (const Q_Entry *e = first; e; e = e->next) {
    if (name == names_end || strcmp(name, e->name) != 0) return false;
    name += strlen(name) + 1;
  }
  if (name != names_end) return false;
  size_t count = 0;
  for (const Q_Entry *e = first; e; e = e->next) c.nodes[count++] = e;
  c.list = first;
  c.generation = list_generation;
  return true;
}

// The set last built, kept with its own copy of the names: the templates
// of a page are mostly compiled for lists of the same names.
NameSet kept_set;
char *kept_set_names = nullptr;

const NameSet &set_for(const char *names, size_t names_size) {
  if (kept_set_names && kept_set.names_size == names_size && memcmp(kept_set_names, names, names_size) == 0)
    return kept_set;
  if (kept_set_names) free_set(kept_set);
  free(kept_set_names);
  kept_set_names = static_cast<char *>(checked_malloc(names_size));
  memcpy(kept_set_names, names, names_size);
  kept_set.names = kept_set_names;
  kept_set.names_size = names_size;
  build_set(kept_set);
  return kept_set;
}

void forget_set() {
  if (kept_set_names) free_set(kept_set);
  free(kept_set_names);
  kept_set_names = nullptr;
}

Builder scratch{};  // where every template is compiled; kept for the run

void compile(Compiled &c, const Q_Entry *first, const char *path) {
  free_compiled(c);
  size_t names_size = 0, count = 0;
  for (const Q_Entry *e = first; e; e = e->next, ++count) names_size += strlen(e->name) + 1;
  // One block: the nodes by position, the names, the path.
  size_t path_size = strlen(path) + 1;
  c.nodes = static_cast<const Q_Entry **>(checked_malloc(count * sizeof(Q_Entry *) + names_size + path_size));
  c.names = reinterpret_cast<char *>(c.nodes + count);
  c.path = c.names + names_size;
  memcpy(c.path, path, path_size);
  c.names_size = names_size;
  c.node_count = count;
  char *name = c.names;
  count = 0;
  for (const Q_Entry *e = first; e; e = e->next) {
    name = stpcpy(name, e->name) + 1;
    c.nodes[count++] = e;
  }
  c.list = first;
  c.generation = list_generation;

  const NameSet &set = set_for(c.names, c.names_size);
  // Built in the scratch builder, kept in blocks of its exact size: the
  // heap then holds the compiled templates and little room around them.
  if (!scratch.literals) reserve(scratch);
  scratch.literals_length = scratch.piece_count = scratch.run_start = 0;
  scratch.includes = false;
  c.readable = compile_file(set, path, scratch, 0);
  emit_piece(scratch, -1);
  // One block: the pieces, then the literals.
  c.literals_length = scratch.literals_length;
  c.piece_count = scratch.piece_count;
  c.pieces = static_cast<Piece *>(checked_malloc(c.piece_count * sizeof(Piece) + c.literals_length));
  memcpy(c.pieces, scratch.pieces, c.piece_count * sizeof(Piece));
  c.literals = reinterpret_cast<char *>(c.pieces + c.piece_count);
  memcpy(c.literals, scratch.literals, c.literals_length);
}

Compiled &compiled_for(const Q_Entry *first, const char *path) {
  if (last && last->path && strcmp(last->path, path) == 0 && list_fits(*last, first)) return *last;
  for (Compiled &c : compiled)
    if (c.path && strcmp(c.path, path) == 0 && list_fits(c, first)) return *(last = &c);
  last = &compiled[compiled_next];
  compiled_next = (compiled_next + 1) % compiled_slots;
  compile(*last, first, path);
  return *last;
}

// ---- Output: one buffer, written out once per rendering.

}  // namespace

// Room for a torrent's entry and the templates of the other pages with
// their values; a larger template goes out piece by piece.
char output_chunk[8192];

namespace {

char *const out_buffer = output_chunk;
constexpr size_t out_buffer_size = sizeof output_chunk;

// Copies of a few bytes (most values and many runs) are cheaper inline than
// through a call; both fixed-size copies may overlap.
inline char *put(char *out, const char *text, size_t length) {
  if (length <= 16) {
    if (length >= 8) {
      memcpy(out, text, 8);
      memcpy(out + length - 8, text + length - 8, 8);
    } else if (length >= 4) {
      memcpy(out, text, 4);
      memcpy(out + length - 4, text + length - 4, 4);
    } else {
      for (size_t i = 0; i < length; ++i) out[i] = text[i];
    }
  } else {
    memcpy(out, text, length);
  }
  return out + length;
}

void render(const Compiled &c, FILE *out) {
  const char *literal = c.literals;
  const Piece *const pieces_end = c.pieces + c.piece_count;
  if (c.literals_length > out_buffer_size) {  // a template too large for the buffer: piece by piece
    for (const Piece *piece = c.pieces; piece < pieces_end; ++piece) {
      fwrite(literal, 1, piece->literal_length, out);
      literal += piece->literal_length;
      if (piece->slot >= 0) fwrite(c.nodes[piece->slot]->value, 1, c.nodes[piece->slot]->value_length, out);
    }
    return;
  }
  // The buffer always keeps room for every literal byte still to come; only
  // the values need checking.
  size_t value_room = out_buffer_size - c.literals_length;
  char *at = out_buffer;
  for (const Piece *piece = c.pieces; piece < pieces_end; ++piece) {
    at = put(at, literal, piece->literal_length);
    literal += piece->literal_length;
    if (piece->slot < 0) continue;
    const Q_Entry *node = c.nodes[piece->slot];
    size_t length = node->value_length;
    if (length > value_room) {
      fwrite(out_buffer, 1, static_cast<size_t>(at - out_buffer), out);
      at = out_buffer;
      value_room = out_buffer_size - c.literals_length;
      if (length > value_room) {
        fwrite(node->value, 1, length, out);
        continue;
      }
    }
    value_room -= length;
    at = put(at, node->value, length);
  }
  fwrite(out_buffer, 1, static_cast<size_t>(at - out_buffer), out);
}

}  // namespace

namespace {

// A node, its first value and its name are one block: [node][value][name],
// the value's room at least this. A value that outgrows its room moves to a
// block of its own.
constexpr size_t inline_value_capacity = 64;

char *inline_value(Q_Entry *node) { return reinterpret_cast<char *>(node + 1); }

void free_value(Q_Entry *node) {
  if (node->value != inline_value(node)) free(node->value);
}

}  // namespace

char *sed_value_room(Q_Entry *node, size_t size) {
  if (size > node->value_capacity) {
    free_value(node);
    node->value = static_cast<char *>(checked_malloc(size));
    node->value[0] = '\0';
    node->value_length = 0;
    node->value_capacity = size;
  }
  return node->value;
}

void sed_value_set(Q_Entry *node, const char *value, size_t value_length) {
  if (value_length >= node->value_capacity) {
    size_t capacity = value_length < 64 ? 64 : value_length + 1;
    char *buffer = static_cast<char *>(checked_malloc(capacity));
    memcpy(buffer, value, value_length);
    free_value(node);
    node->value = buffer;
    node->value_capacity = capacity;
  } else if (reinterpret_cast<uintptr_t>(value) - reinterpret_cast<uintptr_t>(node->value) < node->value_capacity) {
    memmove(node->value, value, value_length);  // a part of its own value
  } else {
    put(node->value, value, value_length);
  }
  node->value[value_length] = '\0';
  node->value_length = value_length;
}

namespace {

Q_Entry *append_node(Q_Entry *first, Q_Entry *last, const char *name, const char *value, size_t value_length) {
  size_t name_length = strlen(name);
  size_t capacity = value_length < inline_value_capacity ? inline_value_capacity : value_length + 1;
  Q_Entry *node = static_cast<Q_Entry *>(checked_malloc(sizeof(Q_Entry) + capacity + name_length + 1));
  char *name_copy = inline_value(node) + capacity;
  memcpy(name_copy, name, name_length + 1);
  *node = Q_Entry{name_copy, inline_value(node), nullptr, 0, capacity};
  sed_value_set(node, value, value_length);
  ++list_generation;
  if (!last) return node;
  last->next = node;
  return first;
}

}  // namespace

Q_Entry *sed_arg_put(Q_Entry *first, const char *name, const char *value, size_t value_length) {
  if (!name || !*name) qError("qSedArgAdd(): can not add empty name.");
  Q_Entry *last = nullptr;
  value_length = strnlen(value, value_length);  // a value ends at its first NUL byte
  for (Q_Entry *e = first; e; e = e->next) {
    if (strcmp(e->name, name) == 0) {
      sed_value_set(e, value, value_length);
      return first;
    }
    last = e;
  }
  return append_node(first, last, name, value, value_length);
}

Q_Entry *sed_arg_put_new(Q_Entry *first, const char *name, const char *value, size_t value_length) {
  if (!name || !*name) qError("qSedArgAdd(): can not add empty name.");
  Q_Entry *last = first;
  while (last && last->next) last = last->next;
  return append_node(first, last, name, value, strnlen(value, value_length));
}

Q_Entry *qSedArgAdd(Q_Entry *first, const char *name, const char *format, ...) {
  if (!name || !*name) qError("qSedArgAdd(): can not add empty name.");
  char value[1024];
  va_list args;
  va_start(args, format);
  int length = vsnprintf(value, sizeof value, format, args);
  va_end(args);
  if (length < 0 || length >= static_cast<int>(sizeof value)) qError("qSedArgAdd(): Message is too long or invalid.");
  return sed_arg_put(first, name, value, static_cast<size_t>(length));
}

void sed_cache_free(void) {
  for (CachedFile &slot : files) {
    if (slot.path) free_cached_file(slot);
  }
  files_next = 0;
  for (Compiled &c : compiled)
    if (c.path) free_compiled(c);
  compiled_next = 0;
  for (CompiledInclude &c : includes)
    if (c.names) free_compiled_include(c);
  includes_next = 0;
  last = nullptr;
  forget_set();
  free_builder(scratch);
}

void qSedArgFree(Q_Entry *first) {
  if (first) ++list_generation;
  while (first) {
    Q_Entry *next = first->next;
    free_value(first);
    free(first);
    first = next;
  }
}

int qSedFile(Q_Entry *first, const char *filename, FILE *fpout) {
  const Compiled &c = compiled_for(first, filename);
  if (!c.readable) return 0;
  render(c, fpout);
  return 1;
}
