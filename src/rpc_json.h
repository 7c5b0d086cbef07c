// JSON for the remote-control protocol: Debian's RapidJSON (header-only),
// parsed without recursion so that a deeply nested request cannot exhaust
// the stack, and a few readers that take a value in any of the shapes the
// clients in the wild send.
#pragma once

#include <cstdlib>
#include <new>

// RapidJSON makes its allocators with new and delete; ordinary new throws
// when memory runs out, which would link the whole of C++'s exception
// handling into a program built without it (a quarter more of its size).
// They come from malloc here, and a run without memory ends.
inline void *json_block(size_t size) {
  void *block = malloc(size);
  if (!block) abort();
  return block;
}
template <class T>
void json_delete(T *object) {
  if (!object) return;
  object->~T();
  free(object);
}
// RapidJSON 1.1.0 hands out its pool's blocks at 4-byte steps on a 32-bit
// machine, so a value holding a number may sit at an address a MIPS
// processor cannot load a double from (a bus error on the router): steps of
// 8 bytes, as on a 64-bit machine.
#define RAPIDJSON_ALIGN(x) (((x) + static_cast<size_t>(7u)) & ~static_cast<size_t>(7u))
#define RAPIDJSON_NEW(x) (::new (json_block(sizeof((x)))) x)
#define RAPIDJSON_DELETE(x) json_delete(x)

#include <rapidjson/document.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cstddef>
#include <cstdint>

typedef rapidjson::Value JsonValue;
typedef rapidjson::Writer<rapidjson::StringBuffer> JsonOut;

// RapidJSON 1.1.0's stack computes its top plus the room it needs before it
// has any memory, which is arithmetic on a null pointer (undefined
// behaviour, and reported by the sanitizers). Its room check for the types
// this program pushes is given here in a form that never does so; the rest
// of the stack is the library's own. A specialization must be seen before
// the first use: every user of RapidJSON includes it through this header.
struct JsonOutLevel : JsonOut {
  using Level = JsonOut::Level;  // a writer's nesting record, protected in the writer
};
namespace rapidjson {
namespace internal {
#define FENLOW_STACK_ROOM(T)                                                            \
  template <>                                                                         \
  template <>                                                                         \
  inline void Stack<CrtAllocator>::Reserve<T>(size_t count) {                         \
    if (static_cast<size_t>(stackEnd_ - stackTop_) < sizeof(T) * count) Expand<T>(count); \
  }
FENLOW_STACK_ROOM(char)
FENLOW_STACK_ROOM(unsigned)
FENLOW_STACK_ROOM(JsonValue)
FENLOW_STACK_ROOM(JsonOutLevel::Level)
#undef FENLOW_STACK_ROOM
}  // namespace internal
}  // namespace rapidjson

// Parses `length` bytes (need not end in a zero byte); false for anything
// but one JSON value, with surrounding blanks allowed.
bool json_parse(rapidjson::Document *document, const char *text, size_t length);

// The member `name` of `object`, or null when it is absent or `object` is
// not an object.
const JsonValue *json_member(const JsonValue *object, const char *name);
// true/false, a number (non-zero is true) or the texts "true", "false",
// "1", "0"; false when it is none of these.
bool json_flag(const JsonValue *value, bool *out);
// A whole number, a real number with no fraction, or a decimal text.
bool json_whole(const JsonValue *value, int64_t *out);
// Any number, or a decimal text.
bool json_real(const JsonValue *value, double *out);
// A text, or null.
const char *json_text(const JsonValue *value);
void json_key(JsonOut &out, const char *key);
