/*
 * Takes snapshots of /proc/self/fd as maps from descriptor to target and reports what a test body
 * added. leaves_no_fd keeps the snapshot from before the body and compares later ones with it
 * until nothing extra remains or the retries run out.
 */
#include "fd_count.hpp"

#include <chrono>
#include <climits>
#include <dirent.h>
#include <thread>
#include <unistd.h>

namespace zel_test {

std::map<int, std::string> open_fds() {
  std::map<int, std::string> fds;
  DIR *dir = opendir("/proc/self/fd");
  if (!dir) return fds;
  // The open directory stream has a descriptor of its own that appears in the listing; it is gone
  // once this function returns, so it is left out.
  const int own = dirfd(dir);
  while (const dirent *entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    int fd = std::atoi(entry->d_name);
    if (fd == own) continue;
    char target[PATH_MAX];
    std::string link = std::string("/proc/self/fd/") + entry->d_name;
    ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
    // readlink writes no terminating NUL, so n bounds the text; a descriptor whose link cannot be
    // read still counts, as "?".
    fds[fd] = n > 0 ? std::string(target, static_cast<std::size_t>(n)) : "?";
  }
  closedir(dir);
  return fds;
}

int open_fd_count() { return static_cast<int>(open_fds().size()); }

namespace {

std::map<int, std::string> added(const std::map<int, std::string> &before, const std::map<int, std::string> &after) {
  std::map<int, std::string> extra;
  for (const auto &[fd, what] : after) {
    auto it = before.find(fd);
    // The number alone is not enough: if body closes 5 and opens another file that gets 5 again,
    // only the target differs.
    if (it == before.end() || it->second != what) extra[fd] = what;
  }
  return extra;
}

}  // namespace

::testing::AssertionResult leaves_no_fd(const std::function<void()> &body) {
  const auto before = open_fds();
  body();
  auto extra = added(before, open_fds());
  // The in-process server may still hold its end of a connection that the
  // library closed; such a descriptor goes within moments. A leak stays.
  for (int i = 0; i < 300 && !extra.empty(); ++i) {
    // 300 rounds of 10 ms give a late descriptor about 3 s to go.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    extra = added(before, open_fds());
  }
  if (extra.empty()) return ::testing::AssertionSuccess();
  auto failure = ::testing::AssertionFailure() << extra.size() << " descriptor(s) left open:";
  for (const auto &[fd, what] : extra) failure << " " << fd << " -> " << what << ";";
  return failure;
}

}  // namespace zel_test
