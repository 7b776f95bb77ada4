// The counts of exceptions in flight of the library's C++ runtime and the
// process's.
#include "cxx_runtime.hpp"

#include <dlfcn.h>

namespace {

// The per-thread record of exception handling that the Itanium C++ ABI
// gives every runtime: the exceptions being handled, and how many have been
// thrown and not yet caught.
struct eh_globals {
  void *caught_exceptions;
  unsigned int uncaught_exceptions;
};

}  // namespace

// The library's own runtime's record (its copy of the function is hidden
// in the library, so this call never leaves it).
extern "C" eh_globals *__cxa_get_globals() noexcept;

namespace zel {

namespace {

// At most this many exceptions can have been caught in one call: a larger
// difference is no miscount and is left alone.
constexpr unsigned int k_max_caught = 1024;

// The process's runtime's record for this thread, when the process has a
// runtime in its global scope; null otherwise.
eh_globals *process_globals() {
  using get_globals = eh_globals *(*)() noexcept;
  void *symbol = dlsym(RTLD_DEFAULT, "__cxa_get_globals");
  return symbol ? reinterpret_cast<get_globals>(symbol)() : nullptr;
}

}  // namespace

foreign_catch_balance::foreign_catch_balance() noexcept : before_(__cxa_get_globals()->uncaught_exceptions) {}

foreign_catch_balance::~foreign_catch_balance() {
  eh_globals *own = __cxa_get_globals();
  // Caught here without having been thrown here: the count went down.
  const unsigned int caught = before_ - own->uncaught_exceptions;
  if (caught == 0 || caught > k_max_caught) return;
  eh_globals *process = process_globals();
  if (!process || process == own) return;
  own->uncaught_exceptions = before_;
  process->uncaught_exceptions -= caught <= process->uncaught_exceptions ? caught : process->uncaught_exceptions;
}

}  // namespace zel
