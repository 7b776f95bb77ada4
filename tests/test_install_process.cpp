// zel_install across processes: an installation killed at any point leaves
// no version and nothing that spoils the next one; two at once both succeed;
// the leftovers of ended processes go while live work stays; R/versions on
// another mount.
#include <gtest/gtest.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <functional>
#include <map>
#include <string>
#include <stdexcept>
#include <thread>
#include <vector>

#include "child_process.hpp"
#include "download_part.hpp"
#include "fd_count.hpp"
#include "install_work.hpp"
#include "kestavor-zel.h"
#include "noise.hpp"
#include "mount.hpp"
#include "raii.hpp"
#include "scoped_env.hpp"
#include "sha256_hex.hpp"
#include "tar_builder.hpp"
#include "test_install_support.hpp"
#include "zip_builder.hpp"

using namespace zel_test;

namespace {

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
  const std::string noise = zel_test::noise(4 << 20, 1);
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

  // The tree a complete installation of bytes, kept as name, leaves, from
  // a root of its own.
  std::map<std::string, std::string> complete_tree(const std::string &name, const std::string &bytes) {
    TempDir other;
    write_file(other.path() + "/archive", bytes);
    zel_init((other / "root").c_str());
    std::filesystem::rename(other / "archive", other / ("root/downloads/" + name));
    EXPECT_EQ(zel_install(k_version, nullptr, nullptr), 0) << zel_last_error();
    auto out = tree(other / "root/versions/v20.11.1");
    zel_init(root_.c_str());
    return out;
  }
  std::map<std::string, std::string> complete_tree() { return complete_tree("node-v20.11.1-win-x64.zip", zip_); }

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

// The kill tables for each archive kind: the ZIP archive, and the same
// release as a .tar.gz and as a .tar.xz (forced), which are unpacked while
// they arrive.
struct ArchiveKind {
  const char *name;
  const char *platform;
  const char *format;  // KESTAVOR_ZEL_ARCHIVE
  const char *file;
  std::string (*bytes)();
};
void PrintTo(const ArchiveKind &k, std::ostream *os) { *os << k.file; }

// The ZIP release's entries as a tar stream, below the Linux top directory,
// in the same order.
TarBuilder release_tar() {
  const std::string top = "node-v20.11.1-linux-x64/";
  TarBuilder tar;
  tar.dir(top).file(top + "node.exe", std::string(3 << 20, 'n'));
  const std::string noise = zel_test::noise(4 << 20, 1);
  tar.file(top + "node.pdb", noise);
  for (int d = 0; d < 6; ++d) {
    const std::string dir = top + "node_modules/pkg" + std::to_string(d) + "/";
    tar.dir(dir);
    for (int f = 0; f < 8; ++f) {
      tar.file(dir + "file" + std::to_string(f) + ".js", "module " + std::to_string(d * 8 + f));
    }
  }
  tar.file(top + "README.md", "read me");
  return tar;
}
const ArchiveKind k_kinds[] = {
    {"zip", nullptr, nullptr, "node-v20.11.1-win-x64.zip", [] { return release_archive().bytes(); }},
    {"gz", "linux-x64", "gz", "node-v20.11.1-linux-x64.tar.gz", [] { return release_tar().tar_gz(); }},
    {"xz", "linux-x64", "xz", "node-v20.11.1-linux-x64.tar.xz", [] { return release_tar().tar_xz(); }},
};

class KillTest : public InstallProcessTest, public ::testing::WithParamInterface<ArchiveKind> {
 protected:
  void SetUp() override {
    InstallProcessTest::SetUp();
    zel::testing::set_release_platform(GetParam().platform);
    format_.set(GetParam().format);
    // The same entries as the ZIP archive's, as entries_ counts them.
    archive_ = GetParam().bytes();
  }
  void TearDown() override {
    zel::testing::set_release_platform(nullptr);
    InstallProcessTest::TearDown();
  }
  std::string kept() const { return root("downloads/" + std::string(GetParam().file)); }

  ScopedEnv format_{"KESTAVOR_ZEL_ARCHIVE", nullptr};
  std::string archive_;
};

TEST_P(KillTest, KilledWhileUnpackingLeavesNoVersionAndTheNextInstallSucceeds) {
  const auto complete = complete_tree(GetParam().file, archive_);
  ASSERT_FALSE(complete.empty());
  for (int position : {2, entries_ / 2, entries_}) {
    SCOPED_TRACE("killed at entry " + std::to_string(position));
    write_file(kept(), archive_);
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
    EXPECT_EQ(read_file(kept()), archive_);
    EXPECT_TRUE(work_in_progress().empty());
    std::filesystem::remove_all(version_dir());
  }
  EXPECT_EQ(requests_, 7);  // the checksum list, once per installation
}

TEST_P(KillTest, KilledWhileDownloadingLeavesNoArchiveAndTheNextInstallDownloadsAgain) {
  const auto complete = complete_tree(GetParam().file, archive_);
  served_["/dist/v20.11.1/" + std::string(GetParam().file)] = archive_;
  struct Case {
    const char *what;
    double at_percent;
    bool download_phase;
    bool archive_may_be_placed;  // complete under its final name when killed, or not yet there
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
    // While the unpacking begins, the download is synced and then takes its
    // name: it is either still under its temporary name or whole.
    EXPECT_GE(work_in_progress().size(), 1u);
    EXPECT_EQ(child.kill(), -SIGKILL);
    expect_not_installed();
    const bool archive_placed = exists(kept());
    EXPECT_TRUE(!archive_placed || c.archive_may_be_placed);
    if (archive_placed) {
      EXPECT_EQ(read_file(kept()), archive_);
    }

    ASSERT_EQ(zel_install(k_version, nullptr, nullptr), 0) << zel_last_error();
    // The killed one's two (the checksum list and the archive), the next
    // one's checksum list, and the archive again only when none was left.
    EXPECT_EQ(requests_, requests_before + (archive_placed ? 3 : 4));
    EXPECT_EQ(tree(version_dir()), complete);
    EXPECT_EQ(read_file(kept()), archive_);
    EXPECT_TRUE(work_in_progress().empty());
    std::filesystem::remove_all(version_dir());
    std::filesystem::remove(kept());
  }
}

std::string kind_name(const ::testing::TestParamInfo<ArchiveKind> &info) { return info.param.name; }
INSTANTIATE_TEST_SUITE_P(Kinds, KillTest, ::testing::ValuesIn(k_kinds), kind_name);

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

// A live process other than this one, until the test ends.
class Sleeper {
 public:
  Sleeper()
      : child_([this] {
          never_.receive();
          return 0;
        }) {}
  bool owner(zel::work_owner *out) const { return zel::owner_of_pid(static_cast<uint64_t>(child_.pid()), out); }

 private:
  Pipe never_;
  Child child_;
};

TEST_F(InstallProcessTest, LeftoversGoOnlyWhenTheirMakerHasCertainlyEnded) {
  const zel::work_owner self = zel::current_owner();
  ASSERT_NE(self.host, 0u);
  ASSERT_NE(self.boot, 0u);
  ASSERT_NE(self.start, 0u);
  Sleeper sleeper;
  zel::work_owner live{};
  ASSERT_TRUE(sleeper.owner(&live));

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

TEST_F(InstallProcessTest, VersionsOnAnotherMountAreStagedThere) {
  const auto complete = complete_tree();
  struct Case {
    const char *what;
    const char *type;
    unsigned long flags;
  };
  // tmpfs: another device, seen before unpacking. A bind mount of the same
  // file system: the rename alone finds out, and the tree is staged again in
  // R/versions with its progress reported once.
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

    // A failure there leaves neither the version nor its staging.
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

namespace {

// ---- Owners that look dead but are not -------------------------------------

// The state letter of process pid from /proc.
char process_state(pid_t pid) {
  const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() ? '?' : stat[close + 2];
}

TEST_F(InstallProcessTest, AProcessWhoseMainThreadEndedKeepsItsWork) {
  const auto complete = complete_tree();
  write_file(archive_path(), zip_);
  Pipe reached, release;
  Pause pause{50.0, false, &reached, &release};
  // The main thread ends while another thread installs: the process is a
  // zombie leader with a live thread.
  Child child([&] {
    std::thread installer([&] { _exit(zel_install(k_version, Pause::cb, &pause) == 0 ? 0 : 1); });
    installer.detach();
    // The calling thread alone ends, without unwinding anything.
    syscall(SYS_exit, 0);
    return 2;
  });
  ASSERT_TRUE(reached.receive());
  ASSERT_EQ(process_state(child.pid()), 'Z');
  const auto live = work_in_progress();
  ASSERT_EQ(live.size(), 1u);

  ASSERT_EQ(zel_install(k_version, nullptr, nullptr), 0) << zel_last_error();
  EXPECT_EQ(work_in_progress(), live);
  release.send();
  EXPECT_EQ(child.wait(), 0);
  EXPECT_EQ(tree(version_dir()), complete);
  EXPECT_TRUE(work_in_progress().empty());
}

// Runs body in a child with its own mount namespace in which the machine id
// and the boot id are others, as on another machine with the same host
// name; false when the namespace cannot be made here.
bool on_another_machine(const std::string &scratch, const std::function<int()> &body, int *status) {
  const std::string machine_id = scratch + "/machine-id";
  const std::string boot_id = scratch + "/boot_id";
  write_file(machine_id, "00112233445566778899aabbccddeeff\n");
  write_file(boot_id, "01234567-89ab-cdef-0123-456789abcdef\n");
  Child child([&] {
    if (unshare(CLONE_NEWNS) != 0 || mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return 100;
    for (const char *target : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
      if (access(target, F_OK) == 0 && mount(machine_id.c_str(), target, nullptr, MS_BIND, nullptr) != 0) return 100;
    }
    if (mount(boot_id.c_str(), "/proc/sys/kernel/random/boot_id", nullptr, MS_BIND, nullptr) != 0) return 100;
    return body();
  });
  *status = child.wait();
  return *status != 100;
}

TEST_F(InstallProcessTest, AnotherMachineWithTheSameHostNameKeepsItsWork) {
  if (access("/etc/machine-id", R_OK) != 0 && access("/var/lib/dbus/machine-id", R_OK) != 0) {
    GTEST_SKIP() << "this machine has no machine id to tell it from another";
  }
  write_file(archive_path(), zip_);
  // The other machine's work: a staging directory and a download, made by a
  // process that has ended here (its id means nothing on this machine).
  std::vector<std::string> theirs;
  Pipe names;
  int status = 0;
  const bool ran = on_another_machine(tmp_.path(), [&] {
    const zel::work_owner other = zel::current_owner();
    char staging[256];
    char download[256];
    if (!zel::format_work_name(staging, sizeof staging, zel::work_kind::unpack, other, 1, "node-v20.11.1-win-x64") ||
        !zel::format_work_name(download, sizeof download, zel::work_kind::download, other, 2,
                               "node-v20.11.1-win-x64.zip")) {
      return 1;
    }
    std::filesystem::create_directories(root("downloads/") + staging + "/half");
    write_file(root("downloads/") + download, "partial");
    return 0;
  }, &status);
  if (!ran) GTEST_SKIP() << "cannot make a mount namespace here";
  ASSERT_EQ(status, 0);
  const auto left = work_in_progress();
  ASSERT_EQ(left.size(), 2u);
  // The host name is the same, the boot id another: only the machine id
  // shows that this is no restart of this machine.
  ASSERT_EQ(zel_install(k_version, nullptr, nullptr), 0) << zel_last_error();
  EXPECT_EQ(work_in_progress(), left);
}

// ---- R/versions on another file system -------------------------------------

TEST_F(InstallProcessTest, KilledWhileUnpackingOntoAVersionsLinkToAnotherFileSystem) {
  const auto complete = complete_tree();
  const std::string elsewhere = tmp_.path() + "/elsewhere";
  std::filesystem::create_directory(elsewhere);
  Mount mounted(elsewhere, "tmpfs", 0, "none");
  if (!mounted.ok()) GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
  std::filesystem::remove_all(root("versions"));
  std::filesystem::create_directory_symlink(elsewhere, root("versions"));
  write_file(archive_path(), zip_);

  Pipe reached, release;
  Pause pause{30.0, false, &reached, &release};
  Child child([&] { return zel_install(k_version, Pause::cb, &pause) == 0 ? 0 : 1; });
  ASSERT_TRUE(reached.receive());
  // The listing never shows the staging of a live installation.
  EXPECT_STREQ(zel_list_installed_json(), "[]");
  EXPECT_EQ(child.kill(), -SIGKILL);

  // Staged in R/versions under a temporary name, never in place.
  EXPECT_FALSE(exists(version_dir()));
  const auto staged = names_in(elsewhere);
  ASSERT_EQ(staged.size(), 1u);
  EXPECT_EQ(staged[0].rfind(".zel-unpack-", 0), 0u) << staged[0];
  // The keywords never select work in progress.
  EXPECT_EQ(zel_use("latest"), -1);
  EXPECT_EQ(zel_use("lts"), -1);
  EXPECT_FALSE(exists(root("current")));

  ASSERT_EQ(zel_install(k_version, nullptr, nullptr), 0) << zel_last_error();
  EXPECT_EQ(tree(version_dir()), complete);
  // The dead one's staging is gone.
  EXPECT_EQ(names_in(elsewhere), std::vector<std::string>{"v20.11.1"});
  ASSERT_EQ(zel_use("latest"), 0) << zel_last_error();
  EXPECT_EQ(current_link(), version_dir());
}

// ---- Temporary links of R/current ------------------------------------------

TEST_F(InstallProcessTest, ActivationRemovesTheTemporaryLinksOfEndedProcesses) {
  write_file(archive_path(), zip_);
  ASSERT_EQ(zel_install(k_version, nullptr, nullptr), 0) << zel_last_error();
  zel::work_owner dead = zel::current_owner();
  dead.pid = static_cast<uint64_t>(ended_process());
  Sleeper sleeper;
  zel::work_owner live{};
  ASSERT_TRUE(sleeper.owner(&live));
  char dead_link[256];
  char live_link[256];
  ASSERT_TRUE(zel::format_work_name(dead_link, sizeof dead_link, zel::work_kind::link, dead, 1, "current"));
  ASSERT_TRUE(zel::format_work_name(live_link, sizeof live_link, zel::work_kind::link, live, 2, "current"));
  ASSERT_EQ(symlink(version_dir().c_str(), root(dead_link).c_str()), 0);
  ASSERT_EQ(symlink(version_dir().c_str(), root(live_link).c_str()), 0);

  ASSERT_EQ(zel_use(k_version), 0) << zel_last_error();
  EXPECT_EQ(current_link(), version_dir());
  EXPECT_EQ(temporaries_in(root()), std::vector<std::string>{live_link});
}

// ---- Callbacks that misbehave ----------------------------------------------

// A progress callback that throws at its first call.
void throwing_cb(void *, double, double) { throw std::runtime_error("from the callback"); }

TEST_F(InstallProcessTest, ACallbackThatThrowsEndsTheCallCleanlyInEachPhase) {
  for (const bool download : {true, false}) {
    SCOPED_TRACE(download ? "download" : "unpacking");
    std::filesystem::remove_all(root("downloads"));
    std::filesystem::create_directory(root("downloads"));
    if (download) {
      serve_archive(zip_);
    } else {
      write_file(archive_path(), zip_);
    }
    int rc = 0;
    EXPECT_TRUE(leaves_no_fd([&] { rc = zel_install(k_version, throwing_cb, nullptr); }));
    EXPECT_EQ(rc, -1);
    EXPECT_STREQ(zel_last_error(), "Progress callback failed");
    EXPECT_FALSE(exists(version_dir()));
    EXPECT_TRUE(work_in_progress().empty());
    EXPECT_EQ(exists(archive_path()), !download);
    // Nothing is left that spoils the next installation.
    ASSERT_EQ(zel_install(k_version, nullptr, nullptr), 0) << zel_last_error();
    std::filesystem::remove_all(version_dir());
  }
}

// Calls the two entry points a callback may call, and notes what it saw.
struct Inquirer {
  std::vector<std::string> errors;
  int comparisons = 0;
  static void cb(void *self, double, double) {
    auto *q = static_cast<Inquirer *>(self);
    q->errors.emplace_back(zel_last_error());
    q->comparisons += zel_semver_compare("v20.11.1", "v18.0.0") > 0;
  }
};

TEST_F(InstallProcessTest, ACallbackMayReadTheLastErrorAndCompareVersions) {
  ASSERT_EQ(zel_use("v1.0.0"), -1);
  const std::string before = zel_last_error();
  serve_archive(zip_);
  Inquirer q;
  ASSERT_EQ(zel_install(k_version, Inquirer::cb, &q), 0) << zel_last_error();
  ASSERT_FALSE(q.errors.empty());
  EXPECT_EQ(q.errors, std::vector<std::string>(q.errors.size(), before));
  EXPECT_EQ(q.comparisons, static_cast<int>(q.errors.size()));
  EXPECT_EQ(zel_last_error(), before);
}

// ---- Descriptors a started process inherits --------------------------------

// What the descriptors beyond 0, 1 and 2 that a program started now
// inherits refer to, one per line.
std::string inherited_descriptors() {
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return "pipe2 failed";
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    execl("/bin/sh", "sh", "-c", "cd /proc/$$/fd && for f in *; do [ $f -gt 2 ] && readlink $f; done; exit 0",
          static_cast<char *>(nullptr));
    _exit(127);
  }
  close(out[1]);
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = read(out[0], buf, sizeof buf)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  close(out[0]);
  reap(pid);
  return text;
}

// Whether a line "socket:[inode]" names a Unix domain socket.
bool is_local_socket(const std::string &line) {
  if (line.rfind("socket:[", 0) != 0) return false;
  std::string inode(1, ' ');
  inode.append(line, 8, line.find(']') - 8);
  const std::string table = read_file("/proc/self/net/unix");
  for (std::size_t at = table.find(inode); at != std::string::npos; at = table.find(inode, at + 1)) {
    const char after = table[at + inode.size()];
    if (after == ' ' || after == '\n') return true;
  }
  return false;
}

// Starts a program at every progress call and keeps what it inherited.
struct Starter {
  std::string seen;
  static void cb(void *self, double, double) {
    const std::string now = inherited_descriptors();
    std::size_t at = 0;
    for (std::size_t nl; (nl = now.find('\n', at)) != std::string::npos; at = nl + 1) {
      const std::string line = now.substr(at, nl - at + 1);
      // libcurl's own pair of local sockets, by which its transfer loop is
      // woken, is made without close-on-exec and out of the library's
      // reach; every socket that reaches the network is the library's to
      // open.
      if (!is_local_socket(line)) static_cast<Starter *>(self)->seen += line;
    }
  }
};

TEST_F(InstallProcessTest, AProcessStartedFromACallbackInheritsNoneOfTheLibrarysFiles) {
  serve_archive(zip_);
  // In a child of its own, which has none of the test's threads: whatever
  // is open there beyond what the test left open is the library's.
  Pipe report_ready;
  const std::string report = tmp_.path() + "/inherited";
  Child child([&] {
    const std::string before = inherited_descriptors();
    Starter starter;
    const int rc = zel_install(k_version, Starter::cb, &starter);
    std::string extra;
    std::size_t at = 0;
    for (std::size_t nl; (nl = starter.seen.find('\n', at)) != std::string::npos; at = nl + 1) {
      const std::string line = starter.seen.substr(at, nl - at + 1);
      if (before.find(line) != std::string::npos || extra.find(line) != std::string::npos) continue;
      extra += line;
    }
    write_file(report, extra);
    return rc == 0 ? 0 : 1;
  });
  ASSERT_EQ(child.wait(), 0);
  EXPECT_EQ(read_file(report), "");
}

// ---- What is not a regular file --------------------------------------------

TEST_F(InstallProcessTest, AFifoInPlaceOfTheCacheOrTheArchiveIsNeverWaitedFor) {
  ASSERT_EQ(mkfifo(root("index_cache.json").c_str(), 0644), 0);
  ASSERT_EQ(mkfifo(archive_path().c_str(), 0644), 0);
  const std::string cache_error = "Failed to open index cache: " + root("index_cache.json");
  const std::string archive_error = "miniz failed to open zip archive: " + archive_path();
  Child lister([&] {
    return std::string(zel_list_remote_json(0)) == "[]" && zel_last_error() == cache_error ? 0 : 1;
  });
  EXPECT_EQ(lister.wait_within(20), 0);
  Child installer([&] { return zel_install(k_version, nullptr, nullptr) == -1 && zel_last_error() == archive_error ? 0 : 1; });
  EXPECT_EQ(installer.wait_within(20), 0);
  EXPECT_FALSE(exists(version_dir()));
}

}  // namespace

// ---- Kept parts of downloads -----------------------------------------------

namespace {

constexpr char k_archive_name[] = "node-v20.11.1-win-x64.zip";

TEST_F(InstallProcessTest, TheSweepKeepsExactlyThePartsThatCanBeResumed) {
  const zel::work_owner self = zel::current_owner();
  Sleeper sleeper;
  zel::work_owner live{};
  ASSERT_TRUE(sleeper.owner(&live));
  zel::work_owner dead = self;
  dead.pid = static_cast<uint64_t>(ended_process());
  const zel::work_owner nobody{};
  const std::time_t now = std::time(nullptr);
  constexpr std::time_t k_day = 24 * 3600;

  // One file: its kind and owner, the archive it is of, its bytes and
  // announced length (0: no record), and its age.
  struct File {
    zel::work_kind kind;
    zel::work_owner owner;
    const char *subject;
    std::size_t size;
    long long total;
    std::time_t age;
  };
  // What stays of it: its name's beginning and its size.
  using Left = std::pair<std::string, std::size_t>;
  const std::string part = ".zel-part-", download = ".zel-download-";
  const struct {
    const char *what;
    std::vector<File> files;
    std::vector<Left> left;
  } cases[] = {
      {"a dead maker's download that can be resumed becomes a part",
       {{zel::work_kind::download, dead, k_archive_name, 100, 1000, 0}}, {{part, 100}}},
      {"a dead maker's download without a record goes", {{zel::work_kind::download, dead, k_archive_name, 100, 0, 0}},
       {}},
      {"a live process's download stays as it is", {{zel::work_kind::download, live, k_archive_name, 100, 1000, 0}},
       {{download, 100}}},
      {"a part just under seven days old stays", {{zel::work_kind::part, nobody, k_archive_name, 100, 1000, 7 * k_day - 60}},
       {{part, 100}}},
      {"a part seven days old goes", {{zel::work_kind::part, nobody, k_archive_name, 100, 1000, 7 * k_day}}, {}},
      {"a part whose record is gone goes", {{zel::work_kind::part, nobody, k_archive_name, 100, 0, 0}}, {}},
      {"a part longer than its announced length goes", {{zel::work_kind::part, nobody, k_archive_name, 100, 99, 0}},
       {}},
      {"one part per archive: the one that holds the most",
       {{zel::work_kind::part, nobody, k_archive_name, 100, 1000, 0},
        {zel::work_kind::download, dead, k_archive_name, 300, 1000, 0},
        {zel::work_kind::part, nobody, k_archive_name, 200, 1000, 0}},
       {{part, 300}}},
      {"another archive's part stays", {{zel::work_kind::part, nobody, "node-v18.0.0-win-x64.zip", 100, 1000, 0}},
       {{part, 100}}},
  };
  zel::testing::set_part_clock(now);
  uint64_t nonce = 1;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(root("downloads"));
    std::filesystem::create_directories(root("downloads"));
    for (const File &f : c.files) {
      char name[256];
      ASSERT_TRUE(zel::format_work_name(name, sizeof name, f.kind, f.owner, nonce++, f.subject));
      const std::string path = root("downloads/") + name;
      write_file(path, std::string(f.size, 'p'));
      if (f.total > 0) {
        zel::part_record rec;
        std::snprintf(rec.url, sizeof rec.url, "%s", "http://127.0.0.1/dist/v20.11.1/node-v20.11.1-win-x64.zip");
        std::snprintf(rec.validator, sizeof rec.validator, "%s", "\"tag\"");
        rec.total = f.total;
        rec.written = std::min<long long>(static_cast<long long>(f.size), f.total);
        zel::unique_fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
        ASSERT_TRUE(zel::write_part_record(fd.get(), rec));
      }
      const struct timespec times[2] = {{now - f.age, 0}, {now - f.age, 0}};
      ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    }
    zel::remove_leftovers(root("downloads").c_str(), k_archive_name, "node-v20.11.1-win-x64", self);
    std::vector<Left> left;
    for (const std::string &name : names_in(root("downloads"))) {
      left.emplace_back(name.substr(0, name.find('-', 5) + 1),
                        static_cast<std::size_t>(std::filesystem::file_size(root("downloads/") + name)));
    }
    EXPECT_EQ(left, c.left);
  }
  zel::testing::set_part_clock(0);
}

// The archive's requests, with their Range headers, from index `from` on.
std::vector<std::string> archive_ranges(const std::vector<std::string> &paths, const std::vector<std::string> &ranges,
                                        std::size_t from) {
  std::vector<std::string> out;
  for (std::size_t i = from; i < paths.size(); ++i) {
    if (paths[i].find(k_archive_name) != std::string::npos) out.push_back(ranges[i]);
  }
  return out;
}

// Where a range begins: N of "bytes=N-", -1 for none.
long long range_start(const std::string &range) {
  return range.rfind("bytes=", 0) == 0 ? std::stoll(range.substr(6)) : -1;
}

TEST_F(InstallProcessTest, KilledAtEachPhaseTheNextInstallationResumesOrStartsAgain) {
  const auto complete = complete_tree();
  serve_archive(zip_);
  tagged_ = true;
  // The checksum list holds a request until released, when asked to.
  std::atomic<bool> hold_list{false};
  Pipe list_reached, list_release;
  before_answer_ = [&](const httplib::Request &req) {
    if (req.path.find("SHASUMS256.txt") == std::string::npos || !hold_list.exchange(false)) return;
    list_reached.send();
    list_release.receive();
  };
  served_["/dist/v20.11.1/SHASUMS256.txt"] = sha256_hex(zip_) + "  " + k_archive_name + "\n";
  const auto next_installation = [&] {
    const std::size_t before = requested().size();
    EXPECT_EQ(zel_install(k_version, nullptr, nullptr), 0) << zel_last_error();
    EXPECT_EQ(tree(version_dir()), complete);
    EXPECT_EQ(read_file(archive_path()), zip_);
    EXPECT_TRUE(work_in_progress().empty());
    return archive_ranges(requested(), ranges(), before);
  };
  const auto clean = [&] {
    std::filesystem::remove_all(version_dir());
    std::filesystem::remove(archive_path());
  };
  const auto kill_at = [&](double at_percent, bool download_phase) {
    Pipe reached, release;
    Pause pause{at_percent, download_phase, &reached, &release};
    Child child([&] { return zel_install(k_version, Pause::cb, &pause) == 0 ? 0 : 1; });
    EXPECT_TRUE(reached.receive());
    EXPECT_EQ(child.kill(), -SIGKILL);
  };

  {
    SCOPED_TRACE("while the checksum list is fetched: from zero");
    hold_list = true;
    Child child([&] { return zel_install(k_version, nullptr, nullptr) == 0 ? 0 : 1; });
    ASSERT_TRUE(list_reached.receive());
    EXPECT_EQ(child.kill(), -SIGKILL);
    list_release.send();
    EXPECT_EQ(next_installation(), std::vector<std::string>{""});
    clean();
  }
  {
    SCOPED_TRACE("during the transfer, then during its resume: each time the rest");
    kill_at(50.0, true);
    std::size_t before = requested().size();
    kill_at(80.0, true);
    const auto resumed = archive_ranges(requested(), ranges(), before);
    ASSERT_EQ(resumed.size(), 1u);
    const long long first_kept = range_start(resumed[0]);
    EXPECT_GT(first_kept, 0);
    const auto rest = next_installation();
    ASSERT_EQ(rest.size(), 1u);
    EXPECT_GE(range_start(rest[0]), first_kept);
    EXPECT_LT(range_start(rest[0]), static_cast<long long>(zip_.size()));
    clean();
  }
  {
    SCOPED_TRACE("after the transfer: nothing asked again");
    kill_at(1e-9, false);
    EXPECT_TRUE(next_installation().empty());
    clean();
  }
}

}  // namespace
