// The storage root failing under the library: a file system that fills up
// during a download or during unpacking, and a root that cannot be written
// at all. Every call fails cleanly with its own message, leaves no version
// directory and no partial archive under its final name, keeps a good index
// cache, and the next attempt, once there is room, works.
//
// A full file system needs a small tmpfs, so those tests run only as root
// (and where mounting is allowed); they say so when they skip. The read-only
// root is a tmpfs remounted read-only as root, a tree without write
// permission otherwise, and as root without mounts a tree handed to an
// unprivileged child.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <curl/curl.h>
#include <filesystem>
#include <random>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utime.h>
#include <vector>

#include "core.hpp"
#include "fd_count.hpp"
#include "http_server.hpp"
#include "kestavor-zel.h"
#include "privileges.hpp"
#include "storage_root.hpp"
#include "temp_dir.hpp"
#include "testing.hpp"
#include "zip_builder.hpp"

namespace fs = std::filesystem;
using zel_test::exists;
using zel_test::read_file;
using zel_test::write_file;
using zel_test::ZipBuilder;

namespace {

const std::string k_top = "node-v1.0.0-win-x64/";
const std::string k_archive_path = "/dist/v1.0.0/node-v1.0.0-win-x64.zip";
const std::string k_good_index = R"([{"version":"v20.11.1","date":"2024-02-13","lts":"Iron","npm":"10.2.4"}])";

std::string curl_failed(CURLcode code) { return std::string("curl failed: ") + curl_easy_strerror(code); }

// Bytes that do not compress, the same in every run.
std::string noise(std::size_t size) {
  std::mt19937 gen(7);
  std::string out(size, '\0');
  for (char &c : out) c = static_cast<char>(gen());
  return out;
}

// A tmpfs mounted on a directory for the owner's lifetime.
class Tmpfs {
 public:
  explicit Tmpfs(std::string dir) : dir_(std::move(dir)) { fs::create_directories(dir_); }
  ~Tmpfs() {
    if (mounted_) umount2(dir_.c_str(), MNT_DETACH);
  }
  // Empty on success, else why not.
  std::string mount(const std::string &size) {
    if (geteuid() != 0) return "not running as root";
    if (::mount("tmpfs", dir_.c_str(), "tmpfs", 0, ("size=" + size + ",mode=0755").c_str()) != 0) {
      return std::string("mounting a tmpfs failed: ") + std::strerror(errno);
    }
    mounted_ = true;
    return "";
  }
  bool resize(const std::string &size) {
    return ::mount("tmpfs", dir_.c_str(), "tmpfs", MS_REMOUNT, ("size=" + size).c_str()) == 0;
  }
  bool make_read_only() { return ::mount("tmpfs", dir_.c_str(), "tmpfs", MS_REMOUNT | MS_RDONLY, nullptr) == 0; }

 private:
  std::string dir_;
  bool mounted_ = false;
};

// A release server for v1.0.0 and the index, counting requests.
class Server {
 public:
  Server() {
    http_.routes().Get(".*", [this](const httplib::Request &req, httplib::Response &res) {
      ++requests;
      if (req.path == k_archive_path) {
        res.set_content(archive, "application/zip");
      } else if (req.path == "/dist/index.json") {
        res.set_content(index, "application/json");
      } else {
        res.status = 404;
      }
    });
    http_.start();
    zel::testing::set_release_base_url(http_.url().c_str());
  }
  ~Server() { zel::testing::set_release_base_url(nullptr); }

  std::string archive;
  std::string index = k_good_index;
  std::atomic<int> requests{0};

 private:
  zel_test::HttpServer http_;
};

class StorageFaultTest : public ::testing::Test {
 protected:
  void SetUp() override { zel_cleanup(); }
  void TearDown() override { zel_cleanup(); }

  // Mounts a tmpfs of size and makes R a directory on it; skips the test
  // when that cannot be done.
  bool small_root(const std::string &size) {
    if (std::string why = tmpfs_.mount(size); !why.empty()) {
      skip_ = "needs a small tmpfs as the storage root: " + why;
      return false;
    }
    zel_init(root_.c_str());
    return true;
  }
  std::string root(const std::string &rest = "") const { return rest.empty() ? root_ : root_ + "/" + rest; }
  std::vector<std::string> downloads() const {
    std::vector<std::string> names;
    for (const auto &e : fs::directory_iterator(root("downloads"))) names.push_back(e.path().filename().string());
    return names;
  }
  void stale_good_cache() {
    write_file(root("index_cache.json"), k_good_index);
    const time_t old = time(nullptr) - 7200;
    utimbuf times{old, old};
    ASSERT_EQ(utime(root("index_cache.json").c_str(), &times), 0);
  }

  zel_test::TempDir tmp_;
  Tmpfs tmpfs_{tmp_ / "mnt"};
  std::string root_ = tmp_ / "mnt/root";
  std::string skip_;
};

TEST_F(StorageFaultTest, FullDuringTheDownloadOfAnArchive) {
  if (!small_root("1m")) GTEST_SKIP() << skip_;
  Server server;
  server.archive = ZipBuilder().file(k_top + "noise.bin", noise(3 << 20), ZipBuilder::Method::Store).bytes();

  EXPECT_TRUE(zel_test::leaves_no_fd([] { EXPECT_EQ(zel_install("1.0.0", nullptr, nullptr), -1); }));
  EXPECT_EQ(zel_last_error(), curl_failed(CURLE_WRITE_ERROR));
  EXPECT_EQ(downloads(), std::vector<std::string>{});  // neither the archive nor a temporary file
  EXPECT_FALSE(exists(root("versions/v1.0.0")));

  ASSERT_TRUE(tmpfs_.resize("16m"));
  ASSERT_EQ(zel_install("1.0.0", nullptr, nullptr), 0) << zel_last_error();
  EXPECT_EQ(read_file(root("downloads/node-v1.0.0-win-x64.zip")), server.archive);
  EXPECT_EQ(fs::file_size(root("versions/v1.0.0/noise.bin")), 3u << 20);
}

TEST_F(StorageFaultTest, FullDuringTheUnpacking) {
  if (!small_root("1m")) GTEST_SKIP() << skip_;
  Server server;
  // A few kilobytes that inflate to 4 MiB.
  server.archive = ZipBuilder().file(k_top + "node.exe", "MZ").file(k_top + "big", std::string(4 << 20, '\0')).bytes();

  EXPECT_TRUE(zel_test::leaves_no_fd([] { EXPECT_EQ(zel_install("1.0.0", nullptr, nullptr), -1); }));
  EXPECT_EQ(zel_last_error(), "Failed to extract: " + root("versions/v1.0.0/big"));
  EXPECT_FALSE(exists(root("versions/v1.0.0")));
  EXPECT_EQ(downloads(), std::vector<std::string>{"node-v1.0.0-win-x64.zip"});  // no staging left
  EXPECT_EQ(read_file(root("downloads/node-v1.0.0-win-x64.zip")), server.archive);

  ASSERT_TRUE(tmpfs_.resize("16m"));
  ASSERT_EQ(zel_install("1.0.0", nullptr, nullptr), 0) << zel_last_error();
  EXPECT_EQ(server.requests.load(), 3);  // the archive kept is used, after the checksum list
  EXPECT_EQ(fs::file_size(root("versions/v1.0.0/big")), 4u << 20);
  EXPECT_EQ(downloads(), std::vector<std::string>{"node-v1.0.0-win-x64.zip"});
}

TEST_F(StorageFaultTest, FullDuringTheDownloadOfTheIndex) {
  if (!small_root("1m")) GTEST_SKIP() << skip_;
  Server server;
  // An index of about 2 MiB.
  std::string big = "[";
  for (int i = 0; i < 20000; ++i) {
    big += (i ? "," : "") + std::string(R"({"version":"v1.0.)") + std::to_string(i) +
           R"(","date":"2024-01-01","lts":false,"npm":"10.0.0","files":["win-x64-zip","linux-x64"]})";
  }
  big += "]";
  server.index = big;
  stale_good_cache();

  const char *listing = nullptr;
  EXPECT_TRUE(zel_test::leaves_no_fd([&] { listing = zel_list_remote_json(0); }));
  EXPECT_STREQ(listing, R"([{"version":"v20.11.1","date":"2024-02-13","lts":"Iron","npm":"10.2.4"}])");
  EXPECT_EQ(zel_last_error(), curl_failed(CURLE_WRITE_ERROR));
  EXPECT_EQ(read_file(root("index_cache.json")), k_good_index);
  EXPECT_EQ(zel_test::temporaries_in(root()), std::vector<std::string>{});

  ASSERT_TRUE(tmpfs_.resize("16m"));
  const std::string fresh = zel_list_remote_json(0);
  EXPECT_EQ(fresh.rfind(R"([{"version":"v1.0.0","date":"2024-01-01","lts":false,"npm":"10.0.0"},)", 0), 0u)
      << fresh.substr(0, 200);
  EXPECT_EQ(read_file(root("index_cache.json")), big);
}

// Every entry point on a storage root that cannot be written, holding one
// installed and active version (v1.0.0), the archive of another (v2.0.0),
// a stale index cache and a project directory. denied is the reason the
// system gives for a write there. Returns "ok", or what went wrong.
std::string check_read_only_root(const std::string &root, const std::string &denied) {
  std::string problems;
  auto expect = [&](bool ok, const std::string &what) {
    if (!ok) problems += what + "; ";
  };
  auto no_leak = [&](const std::function<void()> &call, const std::string &what) {
    ::testing::AssertionResult r = zel_test::leaves_no_fd(call);
    expect(r, what + ": " + r.message());
  };
  auto error_is = [&](const std::string &want, const std::string &what) {
    expect(zel_last_error() == want, what + ": last error \"" + zel_last_error() + "\", want \"" + want + "\"");
  };
  const std::string v1 = root + "/versions/v1.0.0";

  no_leak([&] { expect(zel_init(root.c_str()) == 0, "zel_init returns 0"); }, "zel_init");
  error_is("", "zel_init");
  no_leak([&] { expect(std::string(zel_get_current_version()) == "v1.0.0", "current version"); }, "current");
  no_leak([&] {
    expect(std::string(zel_list_installed_json()) ==
               R"([{"version":"v1.0.0","current":true,"path":")" + v1 + R"("}])",
           std::string("installed listing ") + zel_list_installed_json());
  }, "installed listing");

  // The refresh cannot write its temporary file: the old cache is listed.
  no_leak([&] {
    expect(std::string(zel_list_remote_json(1)) == k_good_index, "remote listing from the old cache");
  }, "remote listing");
  error_is("fopen failed for " + root + "/index_cache.json", "remote listing");
  expect(read_file(root + "/index_cache.json") == k_good_index, "the cache stays");

  // The link cannot be replaced; the old one stays.
  no_leak([&] { expect(zel_use("1.0.0") == -1, "zel_use fails"); }, "zel_use");
  error_is("symlink failed: " + denied + " (" + v1 + " -> " + root + "/current)", "zel_use");
  expect(std::string(zel_get_current_version()) == "v1.0.0", "the old link stays");
  no_leak([&] { expect(zel_use("9.9.9") == -1, "zel_use of a missing version"); }, "zel_use missing");
  error_is("Node version v9.9.9 is not installed at " + root + "/versions/v9.9.9", "zel_use missing");
  no_leak([&] { expect(zel_ensure_user_path() == 0, "zel_ensure_user_path"); }, "zel_ensure_user_path");

  no_leak([&] { expect(zel_install("1.0.0", nullptr, nullptr) == 0, "installed version"); }, "install installed");
  // No archive and no room for one: no request is made (checked by the caller).
  no_leak([&] { expect(zel_install("3.0.0", nullptr, nullptr) == -1, "install without archive"); }, "install 3");
  error_is("fopen failed for " + root + "/downloads/node-v3.0.0-win-x64.zip", "install without archive");
  // An archive but no room to unpack it.
  no_leak([&] { expect(zel_install("2.0.0", nullptr, nullptr) == -1, "install with archive"); }, "install 2");
  error_is("Failed to extract: " + root + "/versions/v2.0.0/node.exe", "install with archive");
  expect(!exists(root + "/versions/v2.0.0"), "no version directory for v2.0.0");

  // Removal cannot even rename the version aside; everything stays.
  zel::set_error("%s", "earlier");
  no_leak([&] { expect(zel_uninstall("1.0.0") == -1, "uninstall fails"); }, "uninstall");
  error_is("Failed to remove " + v1 + ": " + denied, "uninstall");
  expect(exists(v1 + "/node.exe") && exists(root + "/current"), "the version and its link stay");
  no_leak([&] { expect(zel_uninstall("9.9.9") == -1, "uninstall of a missing version"); }, "uninstall missing");
  error_is("Version v9.9.9 is not installed", "uninstall missing");

  no_leak([&] {
    expect(std::string(zel_detect_version_from_dir((root + "/project").c_str())) == "v20", "detection");
  }, "detection");
  zel_cleanup();
  return problems.empty() ? "ok" : problems;
}

// Fills the root that check_read_only_root expects.
void fill_root(const std::string &root) {
  zel_init(root.c_str());
  fs::create_directories(root + "/versions/v1.0.0");
  write_file(root + "/versions/v1.0.0/node.exe", "MZ");
  ASSERT_EQ(zel_use("1.0.0"), 0) << zel_last_error();
  ZipBuilder().file(k_top + "node.exe", "MZ").write(root + "/downloads/node-v2.0.0-win-x64.zip");
  write_file(root + "/index_cache.json", k_good_index);
  const time_t old = time(nullptr) - 7200;
  utimbuf times{old, old};
  ASSERT_EQ(utime((root + "/index_cache.json").c_str(), &times), 0);
  fs::create_directories(root + "/project");
  write_file(root + "/project/.zelrc", "20\n");
  zel_cleanup();
}

// Takes write permission from every directory of the tree.
void deny_writes(const std::string &root) {
  for (const auto &e : fs::recursive_directory_iterator(root)) {
    if (e.is_directory() && !e.is_symlink()) chmod(e.path().c_str(), 0555);
  }
  chmod(root.c_str(), 0555);
}

TEST_F(StorageFaultTest, ReadOnlyRoot) {
  Server server;
  std::string result;
  if (tmpfs_.mount("16m").empty()) {
    // As root: a read-only file system, which no privilege writes to.
    fill_root(root_);
    ASSERT_TRUE(tmpfs_.make_read_only()) << std::strerror(errno);
    result = check_read_only_root(root_, std::strerror(EROFS));
  } else if (geteuid() != 0) {
    root_ = tmp_ / "root";
    fill_root(root_);
    deny_writes(root_);
    result = check_read_only_root(root_, std::strerror(EACCES));
  } else {
    // As root where nothing can be mounted: an unprivileged child on a tree
    // without write permission.
    root_ = tmp_ / "root";
    fill_root(root_);
    result = zel_test::in_unprivileged_child(tmp_.path(), [&] {
      deny_writes(root_);
      return check_read_only_root(root_, std::strerror(EACCES));
    });
    if (result.rfind("SKIP", 0) == 0) GTEST_SKIP() << result;
  }
  EXPECT_EQ(result, "ok");  // anything else, or nothing at all from a crashed child, fails
  // Neither the index nor an archive is asked for: there is nowhere to put
  // them. Only the kept archive's checksum list is.
  EXPECT_EQ(server.requests.load(), 1);
}

// A project directory is someone else's tree: a version file there may be a
// FIFO that nobody writes to (or a link to a terminal). Detection passes over
// such a file instead of waiting for it for ever.
TEST(ProjectFiles, AFifoInPlaceOfAVersionFileIsPassedOver) {
  zel_test::TempDir tmp;
  const std::string project = tmp / "project";
  fs::create_directories(project);
  ASSERT_EQ(mkfifo((project + "/.zelrc").c_str(), 0644), 0);
  write_file(project + "/.node-version", "18\n");
  ASSERT_EQ(mkfifo((project + "/package.json").c_str(), 0644), 0);

  // In a child with an alarm, so that a detection that blocks ends the child
  // instead of the test run.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    alarm(20);
    const bool ok = std::string(zel_detect_version_from_dir(project.c_str())) == "v18";
    fs::remove(project + "/.node-version");
    _exit(ok && std::string(zel_detect_version_from_dir(project.c_str())).empty() ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_FALSE(WIFSIGNALED(status)) << "detection blocked on a FIFO until the alarm";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "detection did not pass over the FIFOs";
}

}  // namespace
