// Library state and lifecycle: zel_init, zel_cleanup, zel_last_error.
#include "core.hpp"

#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <pwd.h>
#include <unistd.h>

#include "fs.hpp"
#include "kestavor-zel.h"
#include "testing.hpp"

namespace zel {

char s_storage_dir[512];
int s_initialized;
char s_last_error[2048];
char *s_remote_json_buf;
char *s_installed_json_buf;
char s_current_ver_buf[256];
char s_detect_buf[256];

extern const char k_release_base_url[];
extern const char k_release_platform[];

namespace {
// Set only by the tests' seams; empty means the compiled-in value.
char s_base_url_override[512];
char s_platform_override[16];
}  // namespace

namespace {
// The buffer set_error writes into on this thread instead of s_last_error.
thread_local char *t_error_buf;
thread_local std::size_t t_error_size;
}  // namespace

void set_error(const char *fmt, ...) {
  va_list args;
  va_start(args, fmt);
  if (t_error_buf) {
    std::vsnprintf(t_error_buf, t_error_size, fmt, args);
  } else {
    std::vsnprintf(s_last_error, sizeof s_last_error, fmt, args);
  }
  va_end(args);
}

error_redirect::error_redirect(char *buf, std::size_t size) noexcept
    : previous_(t_error_buf), previous_size_(t_error_size) {
  t_error_buf = buf;
  t_error_size = size;
}

error_redirect::~error_redirect() {
  t_error_buf = previous_;
  t_error_size = previous_size_;
}

void ensure_initialized() {
  if (!s_initialized) zel_init(nullptr);
}

const char *release_base_url() {
  return s_base_url_override[0] ? s_base_url_override : k_release_base_url;
}

void testing::set_release_base_url(const char *url) {
  std::snprintf(s_base_url_override, sizeof s_base_url_override, "%s", url ? url : "");
}

bool installs_linux_archives() {
  const char *platform = s_platform_override[0] ? s_platform_override : k_release_platform;
  return std::strcmp(platform, "linux-x64") == 0;
}

void testing::set_release_platform(const char *platform) {
  std::snprintf(s_platform_override, sizeof s_platform_override, "%s", platform ? platform : "");
}

namespace {

// HOME when set (even empty), else the user's password-database entry, else /tmp.
const char *home_directory() {
  if (const char *home = std::getenv("HOME")) return home;
  if (const passwd *pw = getpwuid(getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return "/tmp";
}

}  // namespace
}  // namespace zel

using namespace zel;

extern "C" int zel_init(const char *root) {
  s_last_error[0] = '\0';
  if (root && root[0]) {
    std::snprintf(s_storage_dir, sizeof s_storage_dir, "%s", root);
  } else {
    std::snprintf(s_storage_dir, sizeof s_storage_dir, "%s/.kestavor-zel", home_directory());
  }
  char versions[1024];
  char downloads[1024];
  storage_path(versions, sizeof versions, "versions");
  storage_path(downloads, sizeof downloads, "downloads");
  // Failures are not reported here: the calls that need these paths fail
  // with their own messages.
  mkdir_p(s_storage_dir);
  mkdir_p(versions);
  mkdir_p(downloads);
  s_initialized = 1;
  return 0;
}

extern "C" void zel_cleanup(void) {
  std::free(s_remote_json_buf);
  s_remote_json_buf = nullptr;
  std::free(s_installed_json_buf);
  s_installed_json_buf = nullptr;
  s_current_ver_buf[0] = '\0';
  s_detect_buf[0] = '\0';
  s_last_error[0] = '\0';
  s_initialized = 0;
}

extern "C" const char *zel_last_error(void) { return s_last_error; }
