// A shared library the feed watcher opens only when it first needs it, so
// that a daemon that follows no feed never maps it (nor what it pulls in).
#pragma once

#include <dlfcn.h>

#include <string>

// Opens `soname` (RTLD_NOW, its symbols kept to itself); null, and why in
// `error`, when it cannot be loaded. It stays loaded for the process's life.
inline void *lazy_library_open(const char *soname, std::string *error) {
  void *library = dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (!library) {
    const char *why = dlerror();
    *error = std::string("cannot load ") + soname + ": " + (why ? why : "unknown error");
  }
  return library;
}

// Points `*function` at `name` in `library`; false when it lacks it. The
// caller declares each pointer with the type of the function in the
// library's own header (decltype(&function)).
template <typename Function>
bool lazy_library_find(void *library, const char *name, Function *function) {
  *function = reinterpret_cast<Function>(dlsym(library, name));
  return *function != nullptr;
}
