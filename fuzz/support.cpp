/*
 * Gives fuzz targets a private directory tree, file helpers and the checks around an installation.
 * The install path starts at install_layout, which builds its paths on scratch_dir;
 * install_and_check then runs zel_install and compares the directory listings, level by level,
 * with what may be there. A broken property goes through fail, which aborts, so nothing after it
 * runs. The scratch path and the layout are static state, set on first use and kept for the whole
 * process.
 */
#include "support.hpp"

#include "kestavor-zel.h"
#include "testing.hpp"

#include <algorithm>
#include <csignal>
#include <sys/resource.h>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

// Undefined behaviour ends the run, as a crash does, except where ubsan.supp
// says otherwise.
extern "C" const char *__ubsan_default_options() {
  return "halt_on_error=1:print_stacktrace=1:suppressions=" ZEL_UBSAN_SUPPRESSIONS;
}

namespace zel_fuzz {

void fail(const char *property, const std::string &seen) {
  std::fprintf(stderr, "\n*** property does not hold: %s\n*** seen: %s\n", property, seen.c_str());
  // abort skips atexit handlers, so remove_scratch does not run and the scratch tree stays on disk
  // after a failed property.
  std::abort();
}

namespace {

std::string s_scratch;

void remove_scratch() {
  if (!s_scratch.empty()) remove_tree(s_scratch);
}

}  // namespace

const std::string &scratch_dir() {
  if (s_scratch.empty()) {
    const char *base = std::getenv("TMPDIR");
    std::string templ = std::string(base && *base ? base : "/tmp") + "/zel-fuzz-XXXXXX";
    std::vector<char> buf(templ.begin(), templ.end());
    // mkdtemp replaces the six X characters in place, so it needs a writable, NUL-terminated copy
    // of the template.
    buf.push_back('\0');
    if (!mkdtemp(buf.data())) fail("mkdtemp succeeds", templ);
    s_scratch = buf.data();
    std::atexit(remove_scratch);
  }
  return s_scratch;
}

void write_bytes(const std::string &path, const uint8_t *data, std::size_t size) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) fail("the input file can be written", path);
  std::size_t done = 0;
  while (done < size) {
    // write may take fewer bytes than asked, so the loop resumes at data + done; a return of 0
    // also ends the run, since it would otherwise loop forever.
    ssize_t n = write(fd, data + done, size - done);
    if (n <= 0) fail("the input file can be written", path);
    done += static_cast<std::size_t>(n);
  }
  close(fd);
}

std::vector<std::string> entries(const std::string &dir) {
  std::vector<std::string> names;
  if (DIR *d = opendir(dir.c_str())) {
    while (const dirent *e = readdir(d)) {
      std::string name = e->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::string joined(const std::vector<std::string> &names) {
  std::string out;
  for (const auto &name : names) out += (out.empty() ? "" : ",") + name;
  return out;
}


const install_paths &install_layout(const char *archive_name) {
  // The lambda runs on the first call only: a later call with another archive_name still gets the
  // first call's paths.
  static const install_paths p = [archive_name] {
    install_paths p;
    p.scratch = scratch_dir();
    p.outer = p.scratch + "/o1";
    p.inner = p.outer + "/o2";
    p.root = p.inner + "/root";
    p.archive = p.root + "/downloads/" + archive_name;
    p.version = p.root + "/versions/v1.0.0";
    mkdir(p.outer.c_str(), 0755);
    mkdir(p.inner.c_str(), 0755);
    return p;
  }();
  return p;
}

void progress_log::record(void *self, double percent, double rate) {
  auto *p = static_cast<progress_log *>(self);
  // last starts at 0, so with strictly_rising a first report of 0 already fails, while without it
  // 0, 0, 50 passes. A NaN fails either way, as its comparisons are false.
  const bool forward = p->strictly_rising ? percent > p->last : percent >= p->last;
  ZEL_FUZZ_CHECK(forward && percent <= 100.0, std::to_string(p->last) + " then " + std::to_string(percent));
  ZEL_FUZZ_CHECK(rate == 0.0, std::to_string(rate));
  p->last = percent;
  ++p->calls;
}

void limit_file_size() {
  // By default SIGXFSZ would kill the process at the limit; ignored, the write returns an error
  // that the code under test can handle.
  std::signal(SIGXFSZ, SIG_IGN);
  rlimit limit{64u << 20, 64u << 20};
  setrlimit(RLIMIT_FSIZE, &limit);
}

void skip_waits() {
  zel::testing::set_retry_wait([](void *, double) {}, nullptr);
}

// Sizes 0, 32 and 64 pass true, 33 passes false.
void check_sums_for(std::size_t size) { zel::testing::set_verification(size % 32 == 0); }

int install_and_check(const install_paths &p, void (*progress_cb)(void *, double, double), void *user_data,
                      std::string *error) {
  const int fds = open_fds();
  const int result = zel_install("1.0.0", progress_cb, user_data);
  ZEL_FUZZ_CHECK(open_fds() == fds, "descriptors before and after differ");
  *error = zel_last_error();

  using names = std::vector<std::string>;
  ZEL_FUZZ_CHECK(entries(p.scratch) == names{"o1"}, joined(entries(p.scratch)));
  ZEL_FUZZ_CHECK(entries(p.outer) == names{"o2"}, joined(entries(p.outer)));
  ZEL_FUZZ_CHECK(entries(p.inner) == names{"root"}, joined(entries(p.inner)));
  // entries sorts its result, so the expected names must be in sorted order too.
  ZEL_FUZZ_CHECK(entries(p.root) == (names{"downloads", "versions"}), joined(entries(p.root)));
  const std::string archive_name = p.archive.substr(p.archive.rfind('/') + 1);
  ZEL_FUZZ_CHECK(entries(p.root + "/downloads") == names{archive_name}, joined(entries(p.root + "/downloads")));
  if (result == 0) {
    ZEL_FUZZ_CHECK(error->empty(), *error);
    ZEL_FUZZ_CHECK(entries(p.root + "/versions") == names{"v1.0.0"}, joined(entries(p.root + "/versions")));
    struct stat st;
    // lstat does not follow links, so a symbolic link named v1.0.0 fails even when it points to a
    // directory.
    ZEL_FUZZ_CHECK(lstat(p.version.c_str(), &st) == 0 && S_ISDIR(st.st_mode), "the version is a directory");
  } else {
    ZEL_FUZZ_CHECK(result == -1, std::to_string(result));
    ZEL_FUZZ_CHECK(entries(p.root + "/versions").empty(),
                   "left after a failure: " + joined(entries(p.root + "/versions")));
  }
  return result;
}

int open_fds() {
  int count = 0;
  if (DIR *d = opendir("/proc/self/fd")) {
    while (const dirent *e = readdir(d)) {
      if (e->d_name[0] != '.') ++count;
    }
    closedir(d);
    // With 0, 1 and 2 open, the listing also shows the descriptor opendir holds: four entries,
    // less one, gives 3.
    --count;  // the stream's own descriptor
  }
  return count;
}

}  // namespace zel_fuzz
