// A shared library the feed watcher opens only when it first needs it, so
// that a daemon that follows no feed never maps it (nor what it pulls in).
#pragma once

#include <dlfcn.h>

#include <mutex>
#include <string>

// A static program (the device's) cannot load shared libraries: it is
// linked with both and FENLOW_FEED_LINKED takes each function's own address.
#ifdef FENLOW_FEED_LINKED
#define LAZY_LIBRARY_FIND(library, name, function) ((void)(library), *(function) = &name, true)
#else
#define LAZY_LIBRARY_FIND(library, name, function) lazy_library_find(library, #name, function)
#endif

// Opens `soname` (RTLD_NOW, its symbols kept to itself); null, and why in
// `error`, when it cannot be loaded. It stays loaded for the process's life.
inline void *lazy_library_open(const char *soname, std::string *error) {
#ifdef FENLOW_FEED_LINKED
  (void)soname;
  (void)error;
  static char linked;
  return &linked;
#else
  void *library = dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (!library) {
    const char *why = dlerror();
    *error = std::string("cannot load ") + soname + ": " + (why ? why : "unknown error");
  }
  return library;
#endif
}

// Points `*function` at `name` in `library`; false when it lacks it. The
// caller declares each pointer with the type of the function in the
// library's own header (decltype(&function)).
template <typename Function>
bool lazy_library_find(void *library, const char *name, Function *function) {
  *function = reinterpret_cast<Function>(dlsym(library, name));
  return *function != nullptr;
}

// The functions of a library, loaded once by whichever thread needs them
// first. `bind` fills `api` from the opened library (lazy_library_find for
// each function) and may set the library up; it answers false when the
// library cannot serve (saying why in `error`, or leaving it to say that a
// function is missing).
template <typename Api>
struct LazyLibrary {
  const char *soname;
  bool (*bind)(void *library, Api *api, std::string *error);
  std::once_flag once{};
  Api api{};
  bool ready = false;
  std::string error{};
};

// The library's functions, or null (and why) when it cannot be used.
template <typename Api>
const Api *lazy_library_get(LazyLibrary<Api> *lazy, std::string *error) {
  std::call_once(lazy->once, [lazy] {
    void *library = lazy_library_open(lazy->soname, &lazy->error);
    if (!library) return;  // it stays loaded otherwise: unloading it again gains little
    lazy->ready = lazy->bind(library, &lazy->api, &lazy->error);
    if (!lazy->ready && lazy->error.empty())
      lazy->error = std::string(lazy->soname) + " lacks a function this program calls";
  });
  if (lazy->ready) return &lazy->api;
  *error = lazy->error;
  return nullptr;
}
