// zel_install across processes: an installation killed at any point leaves
// no version and nothing that spoils the next one; two at once both succeed;
// the leftovers of ended processes go while live work stays; R/versions on
// another mount.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "install_work.hpp"
#include "kestavor-zel.h"
#include "test_install_support.hpp"
#include "zip_builder.hpp"

using namespace zel_test;

namespace {

// One direction of a pipe between a test and its children.
class Pipe {
 public:
  Pipe() {
    if (pipe(fds_) != 0) throw std::runtime_error("pipe failed");
  }
  ~Pipe() {
    close(fds_[0]);
    close(fds_[1]);
  }
  Pipe(const Pipe &) = delete;
  Pipe &operator=(const Pipe &) = delete;
  void send(char c = 'x') const {
    while (write(fds_[1], &c, 1) < 0 && errno == EINTR) {
    }
  }
  // false at end of file or on a time-out of 60 s
  bool receive() const {
    fd_set set;
    FD_ZERO(&set);
    FD_SET(fds_[0], &set);
    timeval limit{60, 0};
    if (select(fds_[0] + 1, &set, nullptr, nullptr, &limit) != 1) return false;
    char c;
    return read(fds_[0], &c, 1) == 1;
  }
  int read_fd() const { return fds_[0]; }

 private:
  int fds_[2];
};

// The exit status, or -signal when the child was killed.
int reap(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
}

// A child process running body, whose result becomes its exit status. One
// that is still running when its owner goes away (a failed assertion) is
// killed.
class Child {
 public:
  explicit Child(const std::function<int()> &body) : pid_(fork()) {
    if (pid_ == 0) _exit(body());
  }
  ~Child() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      reap(pid_);
    }
  }
  Child(Child &&other) noexcept : pid_(other.pid_) { other.pid_ = -1; }
  Child(const Child &) = delete;
  Child &operator=(const Child &) = delete;

  pid_t pid() const { return pid_; }
  int wait() {
    const int status = reap(pid_);
    pid_ = -1;
    return status;
  }
  int kill() {
    ::kill(pid_, SIGKILL);
    return wait();
  }

 private:
  pid_t pid_;
};

// A progress callback that stops the installing process at the first call
// of the chosen phase at or beyond a percentage, tells the test, and waits
// until released (or killed).
struct Pause {
  double at_percent;
  bool download_phase;  // download calls carry a rate; unpacking passes 0.0
  const Pipe *reached;
  const Pipe *release;
  bool done = false;

  static void cb(void *self, double percent, double rate) {
    auto *p = static_cast<Pause *>(self);
    if (p->done || percent < p->at_percent || (rate != 0.0) != p->download_phase) return;
    p->done = true;
    p->reached->send();
    p->release->receive();
  }
};

// A release archive of some size: a tree of small files and a few large ones.
ZipBuilder release_archive() {
  const std::string top = k_top;
  ZipBuilder zip;
  zip.dir(top).file(top + "node.exe", std::string(3 << 20, 'n'));
  // Incompressible, so that a download takes many progress calls.
  std::string noise(4 << 20, '\0');
  uint64_t x = 88172645463325252ull;
  for (char &c : noise) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    c = static_cast<char>(x);
  }
  zip.file(top + "node.pdb", noise, ZipBuilder::Method::Store);
  for (int d = 0; d < 6; ++d) {
    const std::string dir = top + "node_modules/pkg" + std::to_string(d) + "/";
    zip.dir(dir);
    for (int f = 0; f < 8; ++f) zip.file(dir + "file" + std::to_string(f) + ".js", "module " + std::to_string(d * 8 + f));
  }
  zip.file(top + "README.md", "read me");
  return zip;
}

class InstallProcessTest : public InstallTest {
 protected:
  void SetUp() override {
    InstallTest::SetUp();
    zip_ = release_archive().bytes();
    entries_ = static_cast<int>(release_archive().size());
  }

  // The tree a complete installation leaves, from a root of its own.
  std::map<std::string, std::string> complete_tree() {
    TempDir other;
    write_file(other.path() + "/archive.zip", zip_);
    zel_init((other / "root").c_str());
    std::filesystem::rename(other / "archive.zip", other / "root/downloads/node-v20.11.1-win-x64.zip");
    EXPECT_EQ(zel_install(k_version, nullptr, nullptr), 0) << zel_last_error();
    auto out = tree(other / "root/versions/v20.11.1");
    zel_init(root_.c_str());
    return out;
  }

  // Nothing of the version can be seen by the rest of the library.
  void expect_not_installed() {
    EXPECT_FALSE(exists(version_dir()));
    EXPECT_STREQ(zel_list_installed_json(), "[]");
    EXPECT_EQ(zel_use(k_version), -1);
    EXPECT_FALSE(exists(root("current")));
  }

  std::vector<std::string> work_in_progress() {
    std::vector<std::string> out;
    for (const std::string &name : names_in(root("downloads"))) {
      if (name.rfind(".zel-", 0) == 0) out.push_back(name);
    }
    return out;
  }

  std::string zip_;
  int entries_ = 0;
};

TEST_F(InstallProcessTest, KilledWhileUnpackingLeavesNoVersionAndTheNextInstallSucceeds) {
  const auto complete = complete_tree();
  ASSERT_FALSE(complete.empty());
  for (int position : {2, entries_ / 2, entries_}) {
    SCOPED_TRACE("killed at entry " + std::to_string(position));
    write_file(archive_path(), zip_);
    Pipe reached, release;
    Pause pause{static_cast<double>(position) / entries_ * 100.0, false, &reached, &release};
    Child child([&] { return zel_install(k_version, Pause::cb, &pause) == 0 ? 0 : 1; });
    ASSERT_TRUE(reached.receive());
    // Mid-way the work lives in R/downloads only.
    expect_not_installed();
    EXPECT_EQ(work_in_progress().size(), 1u);
    EXPECT_EQ(child.kill(), -SIGKILL);
    expect_not_installed();
    EXPECT_EQ(work_in_progress().size(), 1u);

    ProgressLog progress;
    ASSERT_EQ(zel_install(k_version, ProgressLog::record, &progress), 0) << zel_last_error();
    EXPECT_EQ(tree(version_dir()), complete);
    EXPECT_EQ(progress.calls.size(), static_cast<std::size_t>(entries_ - 1));
    EXPECT_EQ(read_file(archive_path()), zip_);
    EXPECT_TRUE(work_in_progress().empty());
    std::filesystem::remove_all(version_dir());
  }
  EXPECT_EQ(requests_, 7);  // the checksum list, once per installation
}

TEST_F(InstallProcessTest, KilledWhileDownloadingLeavesNoArchiveAndTheNextInstallDownloadsAgain) {
  const auto complete = complete_tree();
  serve_archive(zip_);
  struct Case {
    const char *what;
    double at_percent;
    bool download_phase;
    bool archive_placed;  // complete under its final name when killed
  };
  for (const Case &c : {Case{"half-way through the download", 50.0, true, false},
                        Case{"at the first unpacked entry", 1e-9, false, true}}) {
    SCOPED_TRACE(c.what);
    const int requests_before = requests_;
    Pipe reached, release;
    Pause pause{c.at_percent, c.download_phase, &reached, &release};
    Child child([&] { return zel_install(k_version, Pause::cb, &pause) == 0 ? 0 : 1; });
    ASSERT_TRUE(reached.receive());
    expect_not_installed();
    EXPECT_EQ(exists(archive_path()), c.archive_placed);
    EXPECT_EQ(work_in_progress().size(), 1u);
    EXPECT_EQ(child.kill(), -SIGKILL);
    expect_not_installed();
    if (c.archive_placed) {
      EXPECT_EQ(read_file(archive_path()), zip_);
    } else {
      EXPECT_FALSE(exists(archive_path()));
    }

    ASSERT_EQ(zel_install(k_version, nullptr, nullptr), 0) << zel_last_error();
    // The killed one's two (the checksum list and the archive), the next
    // one's checksum list, and the archive again only when none was left.
    EXPECT_EQ(requests_, requests_before + (c.archive_placed ? 3 : 4));
    EXPECT_EQ(tree(version_dir()), complete);
    EXPECT_EQ(read_file(archive_path()), zip_);
    EXPECT_TRUE(work_in_progress().empty());
    std::filesystem::remove_all(version_dir());
    std::filesystem::remove(archive_path());
  }
}

TEST_F(InstallProcessTest, TwoProcessesDownloadingAtOnceBothSucceed) {
  const auto complete = complete_tree();
  serve_archive(zip_);
  Pipe reached, release;
  std::vector<Child> children;
  children.reserve(2);
  for (int i = 0; i < 2; ++i) {
    children.emplace_back([&] {
      Pause pause{50.0, true, &reached, &release};
      return zel_install(k_version, Pause::cb, &pause) == 0 ? 0 : 1;
    });
  }
  ASSERT_TRUE(reached.receive());
  ASSERT_TRUE(reached.receive());
  EXPECT_EQ(work_in_progress().size(), 2u);
  release.send();
  release.send();
  for (Child &child : children) EXPECT_EQ(child.wait(), 0);
  // The checksum list and the archive for each child, and the checksum list
  // for the installation that made the complete tree.
  EXPECT_EQ(requests_, 5);
  EXPECT_EQ(tree(version_dir()), complete);
  EXPECT_EQ(read_file(archive_path()), zip_);
  EXPECT_TRUE(work_in_progress().empty());
}

TEST_F(InstallProcessTest, AnInstallationFinishedWhileDownloadingCounts) {
  const auto complete = complete_tree();
  serve_archive(zip_);
  Pipe reached, release;
  Pause pause{50.0, true, &reached, &release};
  Child child([&] { return zel_install(k_version, Pause::cb, &pause) == 0 ? 0 : 1; });
  ASSERT_TRUE(reached.receive());
  ASSERT_EQ(zel_install(k_version, nullptr, nullptr), 0) << zel_last_error();
  release.send();
  EXPECT_EQ(child.wait(), 0);
  EXPECT_EQ(tree(version_dir()), complete);
  EXPECT_EQ(read_file(archive_path()), zip_);
  EXPECT_TRUE(work_in_progress().empty());
}

TEST_F(InstallProcessTest, TwoProcessesInstallingAtOnceBothSucceed) {
  const auto complete = complete_tree();
  write_file(archive_path(), zip_);
  // Both stage every entry, then race for the final rename.
  Pipe reached, release;
  std::vector<Child> children;
  children.reserve(2);
  for (int i = 0; i < 2; ++i) {
    children.emplace_back([&] {
      Pause pause{100.0, false, &reached, &release};
      return zel_install(k_version, Pause::cb, &pause) == 0 ? 0 : 1;
    });
  }
  ASSERT_TRUE(reached.receive());
  ASSERT_TRUE(reached.receive());
  EXPECT_EQ(work_in_progress().size(), 2u);
  expect_not_installed();
  release.send();
  release.send();
  for (Child &child : children) EXPECT_EQ(child.wait(), 0);
  EXPECT_EQ(tree(version_dir()), complete);
  EXPECT_EQ(names_in(root("versions")), std::vector<std::string>{k_version});
  EXPECT_TRUE(work_in_progress().empty());
  EXPECT_EQ(read_file(archive_path()), zip_);
}

TEST_F(InstallProcessTest, ALiveProcessKeepsItsWorkWhileAnotherInstallationFinishes) {
  const auto complete = complete_tree();
  write_file(archive_path(), zip_);
  Pipe reached, release;
  Pause pause{50.0, false, &reached, &release};
  Child child([&] { return zel_install(k_version, Pause::cb, &pause) == 0 ? 0 : 1; });
  ASSERT_TRUE(reached.receive());
  const auto live = work_in_progress();
  ASSERT_EQ(live.size(), 1u);

  ASSERT_EQ(zel_install(k_version, nullptr, nullptr), 0) << zel_last_error();
  EXPECT_EQ(tree(version_dir()), complete);
  EXPECT_EQ(work_in_progress(), live);

  // The paused one finds the version installed when it is done, and leaves nothing.
  release.send();
  EXPECT_EQ(child.wait(), 0);
  EXPECT_EQ(tree(version_dir()), complete);
  EXPECT_TRUE(work_in_progress().empty());
}

// ---- Leftovers of other processes ------------------------------------------

pid_t ended_process() {
  Child child([] { return 0; });
  const pid_t pid = child.pid();
  child.wait();
  return pid;
}

TEST_F(InstallProcessTest, LeftoversGoOnlyWhenTheirMakerHasCertainlyEnded) {
  const zel::work_owner self = zel::current_owner();
  ASSERT_NE(self.host, 0u);
  ASSERT_NE(self.boot, 0u);
  ASSERT_NE(self.start, 0u);
  // A live process other than this one.
  Pipe never;
  Child sleeper([&] {
    never.receive();
    return 0;
  });
  zel::work_owner live{};
  ASSERT_TRUE(zel::owner_of_pid(static_cast<uint64_t>(sleeper.pid()), &live));

  struct Case {
    const char *what;
    zel::work_owner owner;
    bool removed;
  };
  zel::work_owner dead = self;
  dead.pid = static_cast<uint64_t>(ended_process());
  zel::work_owner reused = self;  // this process's id, an earlier start
  reused.start = self.start - 1;
  zel::work_owner rebooted = dead;
  rebooted.boot ^= 1;
  zel::work_owner other_host = dead;
  other_host.host ^= 1;
  zel::work_owner other_namespace = dead;
  other_namespace.pidns ^= 1;
  zel::work_owner unknown_start = self;
  unknown_start.start = 0;
  const std::vector<Case> cases = {
      {"ended process", dead, true},
      {"process id now another process's", reused, true},
      {"machine restarted since", rebooted, true},
      {"live process", live, false},
      {"this process", self, false},
      {"another host", other_host, false},
      {"another pid namespace", other_namespace, false},
      {"live id, start unknown", unknown_start, false},
  };

  write_file(archive_path(), zip_);
  std::vector<std::string> kept = {"node-v20.11.1-win-x64.zip"};
  uint64_t nonce = 1;
  auto leftover = [&](zel::work_kind kind, const zel::work_owner &owner, const std::string &subject) {
    char name[256];
    EXPECT_TRUE(zel::format_work_name(name, sizeof name, kind, owner, nonce++, subject.c_str()));
    const std::string path = root("downloads/") + name;
    if (kind == zel::work_kind::unpack) {
      std::filesystem::create_directories(path + "/half/done");
      write_file(path + "/half/done/file", "partial");
    } else {
      write_file(path, "partial archive");
    }
    return std::string(name);
  };
  for (const Case &c : cases) {
    for (zel::work_kind kind : {zel::work_kind::download, zel::work_kind::unpack}) {
      const std::string name =
          leftover(kind, c.owner, kind == zel::work_kind::download ? "node-v20.11.1-win-x64.zip" : "node-v20.11.1-win-x64");
      if (!c.removed) kept.push_back(name);
    }
  }
  // Other versions' leftovers, names of other shapes, and a kind that does
  // not match what is there stay whatever their owner.
  kept.push_back(leftover(zel::work_kind::unpack, dead, "node-v18.0.0-win-x64"));
  kept.push_back(leftover(zel::work_kind::download, dead, "node-v20.11.1-win-x64.zip.extra"));
  {
    char name[256];
    ASSERT_TRUE(zel::format_work_name(name, sizeof name, zel::work_kind::download, dead, nonce++,
                                      "node-v20.11.1-win-x64.zip"));
    std::filesystem::create_directory(root("downloads/") + name);  // a directory where a file was made
    kept.push_back(name);
  }
  for (const char *other : {".zel-unpack-garbage.node-v20.11.1-win-x64", "notes.txt", ".hidden"}) {
    write_file(root("downloads/") + other, "mine");
    kept.push_back(other);
  }
  std::sort(kept.begin(), kept.end());

  ASSERT_EQ(zel_install(k_version, nullptr, nullptr), 0) << zel_last_error();
  EXPECT_EQ(names_in(root("downloads")), kept);
}

TEST(WorkNames, ParseWhatIsFormattedAndNothingElse) {
  const zel::work_owner owner{0x0123456789abcdefull, 42, 4026531836ull, 4194304, 18446744073709551615ull};
  char name[256];
  ASSERT_TRUE(zel::format_work_name(name, sizeof name, zel::work_kind::unpack, owner, 7, "node-v 1.2-x.y"));
  zel::work_kind kind;
  zel::work_owner parsed{};
  const char *subject = nullptr;
  ASSERT_TRUE(zel::parse_work_name(name, &kind, &parsed, &subject));
  EXPECT_EQ(kind, zel::work_kind::unpack);
  EXPECT_EQ(std::memcmp(&parsed, &owner, sizeof owner), 0);
  EXPECT_STREQ(subject, "node-v 1.2-x.y");
  char small[32];
  EXPECT_FALSE(zel::format_work_name(small, sizeof small, zel::work_kind::unpack, owner, 7, "s"));

  const std::string good = name;
  for (const std::string &bad : {
           std::string("node-v20.11.1-win-x64.zip"),
           std::string(".zel-"),
           std::string(".zel-other") + good.substr(11),
           good.substr(0, good.find('.', 1)),                          // no subject
           std::string(".zel-unpack-0123456789abcdeF") + good.substr(28),  // upper-case hex
           std::string(".zel-unpack-0123456789abcde-") + good.substr(28),  // short field
       }) {
    EXPECT_FALSE(zel::parse_work_name(bad.c_str(), &kind, &parsed, &subject)) << bad;
  }
}

// ---- R/versions on another mount -------------------------------------------

// A mount for the length of a test; skipped where mounting is not allowed.
class Mount {
 public:
  Mount(const std::string &target, const char *type, unsigned long flags, const std::string &source)
      : target_(target) {
    ok_ = mount(source.c_str(), target.c_str(), type, flags, nullptr) == 0;
  }
  ~Mount() {
    if (ok_) umount2(target_.c_str(), MNT_DETACH);
  }
  bool ok() const { return ok_; }

 private:
  std::string target_;
  bool ok_ = false;
};

TEST_F(InstallProcessTest, VersionsOnAnotherMountAreUnpackedInPlace) {
  const auto complete = complete_tree();
  struct Case {
    const char *what;
    const char *type;
    unsigned long flags;
  };
  // tmpfs: another device, seen before unpacking. A bind mount of the same
  // file system: the rename alone finds out, and the staged tree is unpacked
  // again in place with its progress reported once.
  for (const Case &c : {Case{"tmpfs", "tmpfs", 0}, Case{"bind mount", nullptr, MS_BIND}}) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(root("versions"));
    std::filesystem::create_directory(root("versions"));
    Mount mounted(root("versions"), c.type, c.flags, c.type ? "none" : root("versions"));
    if (!mounted.ok()) GTEST_SKIP() << "cannot mount here: " << std::strerror(errno);
    write_file(archive_path(), zip_);
    ProgressLog progress;
    ASSERT_EQ(zel_install(k_version, ProgressLog::record, &progress), 0) << zel_last_error();
    EXPECT_EQ(tree(version_dir()), complete);
    std::vector<int> positions;
    for (int i = 2; i <= entries_; ++i) positions.push_back(i);
    EXPECT_EQ(progress.calls, unpack_progress(positions, entries_));
    EXPECT_TRUE(work_in_progress().empty());

    // A failure in place removes the version directory as well.
    std::filesystem::remove_all(version_dir());
    ZipBuilder bad;
    bad.file(std::string(k_top) + "a.txt", "a").file(std::string(k_top) + "b.txt", "b").set_crc(1);
    write_file(archive_path(), bad.bytes());
    EXPECT_EQ(zel_install(k_version, nullptr, nullptr), -1);
    EXPECT_EQ(zel_last_error(), "Failed to extract: " + version_dir() + "/b.txt");
    EXPECT_FALSE(exists(version_dir()));
    EXPECT_TRUE(work_in_progress().empty());
  }
}

}  // namespace
