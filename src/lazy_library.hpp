// Libraries loaded the first time a call needs them. Loading and relocating
// a library and its dependencies costs a process milliseconds at start-up,
// while most calls (listings from a fresh cache, activation, detection) never
// download or unpack anything. A library loaded here stays loaded for the
// life of the process, like one linked at start-up.
#pragma once

#include <dlfcn.h>
#include <type_traits>

namespace zel {

// Resolves symbols of one opened library into function pointers, noting
// whether every one was found.
class symbol_binder {
 public:
  explicit symbol_binder(void *lib) noexcept : lib_(lib) {}
  template <class Fn>
  void operator()(Fn &fn, const char *name) noexcept {
    fn = reinterpret_cast<std::remove_reference_t<Fn>>(dlsym(lib_, name));
    complete_ = complete_ && fn;
  }
  bool complete() const noexcept { return complete_; }

 private:
  void *lib_;
  bool complete_ = true;
};

// The table of functions Api of the library soname, filled by
// bind(Api &, symbol_binder &) on the first call that finds the library and
// every symbol. Null when the library cannot be loaded or lacks a symbol; a
// later call tries again. Each Api type has one table per process.
template <class Api, class Bind>
const Api *load_library_api(const char *soname, Bind bind) noexcept {
  static Api api;
  static bool loaded;
  if (loaded) return &api;
  void *lib = dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (!lib) return nullptr;
  Api found{};
  symbol_binder binder(lib);
  bind(found, binder);
  if (!binder.complete()) {
    dlclose(lib);
    return nullptr;
  }
  api = found;
  loaded = true;
  return &api;
}

}  // namespace zel
