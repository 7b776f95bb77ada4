// A front end in C++: the walk through every entry point, then progress
// callbacks that throw, once while the archive downloads and once while it
// is unpacked. Each call must end with -1 and "Progress callback failed",
// the exception must be destroyed, and the process must go on throwing and
// catching as before. argv: ROOT VERSION PROJECT_DIR
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "exports_walk.h"

namespace {

int failures = 0;

void expect(bool ok, const std::string &what) {
  if (!ok) {
    std::fprintf(stderr, "FAILED: %s (last error: %s)\n", what.c_str(), zel_last_error());
    ++failures;
  }
}

// An exception of the front end's own, of a type the library cannot know,
// that counts its copies alive.
int alive = 0;
struct stop_request {
  explicit stop_request(std::string why) : why(std::move(why)) { ++alive; }
  stop_request(const stop_request &other) : why(other.why) { ++alive; }
  ~stop_request() { --alive; }
  std::string why;
};

struct throwing_progress {
  int calls = 0;
  double rate_at_throw = -1.0;
};

void throw_at_once(void *user_data, double, double rate_mib_s) {
  auto *p = static_cast<throwing_progress *>(user_data);
  ++p->calls;
  p->rate_at_throw = rate_mib_s;
  throw stop_request("stop");
}

bool has_work_names(const std::string &dir) {
  std::error_code ec;
  for (const auto &entry : std::filesystem::directory_iterator(dir, ec)) {
    if (entry.path().filename().string().rfind(".zel-", 0) == 0) return true;
  }
  return false;
}

// One installation whose callback throws at its first call: during the
// download when the archive is not kept, during the unpacking when it is.
void throw_in(const char *phase, const std::string &root, const char *version, bool archive_kept) {
  throwing_progress progress;
  const int status = zel_install(version, throw_at_once, &progress);
  const std::string where = std::string("throwing in the ") + phase + ": ";
  expect(status == -1, where + "zel_install fails");
  expect(std::strcmp(zel_last_error(), "Progress callback failed") == 0, where + "the reason");
  expect(progress.calls == 1, where + "no call after the throw");
  expect(archive_kept ? progress.rate_at_throw == 0.0 : progress.rate_at_throw >= 0.0, where + "the phase");
  expect(std::strcmp(zel_list_installed_json(), "[]") == 0, where + "nothing installed");
  expect(!has_work_names(root + "/versions") && !has_work_names(root + "/downloads"), where + "no work left");
  expect(alive == 0, where + "the exception was destroyed");
  expect(std::uncaught_exceptions() == 0, where + "no exception counted as in flight");
  // The process's own exceptions work as before.
  bool caught = false;
  try {
    throw std::runtime_error("after");
  } catch (const std::runtime_error &e) {
    caught = std::strcmp(e.what(), "after") == 0;
  }
  expect(caught, where + "throwing and catching afterwards");
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 4) return 2;
  const std::string walk_root = std::string(argv[1]) + "/walk";
  const std::string root = std::string(argv[1]) + "/throwing";
  const char *version = argv[2];
  failures += walk_exports(walk_root.c_str(), version, argv[3]);

  zel_init(root.c_str());
  const std::string archive_dir = root + "/downloads";
  throw_in("download", root, version, false);
  expect(std::filesystem::is_empty(archive_dir), "a download ended by a throw is not kept");

  // A plain installation keeps the archive; the next one only unpacks it.
  walk_progress plain{};
  expect(zel_install(version, walk_count, &plain) == 0, "zel_install after a throw");
  expect(zel_uninstall(version) == 0, "zel_uninstall");
  throw_in("unpacking", root, version, true);
  expect(zel_install(version, nullptr, nullptr) == 0, "zel_install after a throw in the unpacking");
  zel_cleanup();

  if (failures == 0) std::printf("shipped C++: all checks passed\n");
  return failures ? 1 : 0;
}
