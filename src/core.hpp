// Process-wide state of the library, the last-error text, lazy initialisation
// and the one barrier that keeps C++ exceptions inside the library.
#pragma once

#include <cstddef>
#include <cstdio>
#include <utility>

#include "cxx_runtime.hpp"

namespace zel {

// The library's whole in-memory state, zero-filled at load time. Calls must
// not overlap, so none of it is locked.
extern char s_storage_dir[512];        // storage root R, at most 511 bytes
extern int s_initialized;              // 1 once zel_init has run
extern char s_last_error[2048];        // last recorded failure, at most 2047 bytes
extern char *s_remote_json_buf;        // text of the last remote listing (malloc)
extern char *s_installed_json_buf;     // text of the last installed listing (malloc)
extern char s_current_ver_buf[256];    // result of zel_get_current_version
extern char s_detect_buf[256];         // result of zel_detect_version_from_dir

// Results returned on failure; they live as long as the library.
inline constexpr const char k_empty_listing[] = "[]";
inline constexpr const char k_empty_text[] = "";

// Records a failure, printf-style, cut to 2047 bytes: into the last-error
// text, or into the buffer of this thread's error_redirect while one lives.
void set_error(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// While it lives, set_error on the thread that made it writes into buf
// instead of the last-error text: a thread that a call starts records its
// failure apart, and the calling thread decides what the caller sees. The
// buffer must outlive the redirect.
class error_redirect {
 public:
  error_redirect(char *buf, std::size_t size) noexcept;
  ~error_redirect();
  error_redirect(const error_redirect &) = delete;
  error_redirect &operator=(const error_redirect &) = delete;

 private:
  char *previous_;
  std::size_t previous_size_;
};

// The first step of every entry point that uses the storage root: selects the
// default root when the library has not been initialised yet.
void ensure_initialized();

// Composes R, "/" and name into out, cut at the buffer's end.
inline void storage_path(char *out, std::size_t size, const char *name) {
  std::snprintf(out, size, "%s%c%s", s_storage_dir, '/', name);
}

// Scheme and host of the release server, without a trailing "/".
const char *release_base_url();

// Whether the library installs the Linux x64 tar.gz archives ("linux-x64")
// rather than the Windows x64 ZIP archives ("win-x64"), as it was built.
bool installs_linux_archives();

// Runs an entry point's body; anything thrown (std::bad_alloc from a string,
// say) becomes the entry point's failure result instead of crossing into C.
// What a C++ caller's callback throws and the body catches leaves the
// caller's runtime counting nothing in flight.
template <class R, class Body>
R guarded(R on_failure, Body &&body) noexcept {
  const foreign_catch_balance balance;
  try {
    return std::forward<Body>(body)();
  } catch (...) {
    return on_failure;
  }
}

}  // namespace zel
