/*
 * Parses a request body and reads its members into plain C++ types. json_member may return null
 * and the readers here take null, so calls can be nested without a check between them. A reader's
 * answer says whether its output holds a usable value; pointers handed out belong to the document
 * and last no longer than it does.
 */
#include "rpc_json.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

bool json_parse(rapidjson::Document *document, const char *text, size_t length) {
  rapidjson::MemoryStream bytes(text, length);
  document->ParseStream<rapidjson::kParseIterativeFlag>(bytes);
  return !document->HasParseError();
}

const JsonValue *json_member(const JsonValue *object, const char *name) {
  if (!object || !object->IsObject()) return nullptr;
  JsonValue::ConstMemberIterator found = object->FindMember(name);
  return found == object->MemberEnd() ? nullptr : &found->value;
}

namespace {

bool decimal_text(const char *text, double *out) {
  if (!*text) return false;
  char *end = nullptr;
  errno = 0;
  double value = strtod(text, &end);
  // Trailing text as in "12x" leaves *end set, "1e999" sets errno, and "inf" or "nan" is caught by
  // isfinite.
  if (*end || errno || !std::isfinite(value)) return false;
  *out = value;
  return true;
}

}  // namespace

// Leaves *out alone when it answers false, so a value the caller set beforehand stays as the
// default.
bool json_flag(const JsonValue *value, bool *out) {
  if (!value) return false;
  if (value->IsBool()) {
    *out = value->GetBool();
    return true;
  }
  if (value->IsNumber()) {
    *out = value->GetDouble() != 0;
    return true;
  }
  if (value->IsString()) {
    const char *text = value->GetString();
    if (!strcmp(text, "true") || !strcmp(text, "1")) return *out = true, true;
    if (!strcmp(text, "false") || !strcmp(text, "0")) return *out = false, true;
  }
  return false;
}

bool json_real(const JsonValue *value, double *out) {
  if (!value) return false;
  if (value->IsNumber()) {
    *out = value->GetDouble();
    return std::isfinite(*out);
  }
  return value->IsString() && decimal_text(value->GetString(), out);
}

bool json_whole(const JsonValue *value, int64_t *out) {
  if (!value) return false;
  // Integers are taken directly, since a double holds them exactly only up to 2^53.
  if (value->IsInt64()) {
    *out = value->GetInt64();
    return true;
  }
  double real = 0;
  if (value->IsUint64() || !json_real(value, &real)) return false;
  // Beyond what an int64_t holds, or with a fraction: not a whole number.
  if (real != std::floor(real) || real < -9.2e18 || real > 9.2e18) return false;
  *out = static_cast<int64_t>(real);
  return true;
}

const char *json_text(const JsonValue *value) { return value && value->IsString() ? value->GetString() : nullptr; }

void json_key(JsonOut &out, const char *key) { out.Key(key, static_cast<rapidjson::SizeType>(strlen(key))); }
