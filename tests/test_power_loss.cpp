// Installations against power cuts: onto a fresh ext4 file system that is
// shut down (EXT4_IOC_SHUTDOWN) right after zel_install returned 0 and at
// points during it, then mounted again. Every version present must be whole,
// one whose installation returned 0 must be present, and an archive under its
// final name must be whole; for every archive kind. Beside it, the order of the system calls that
// make the work durable before each publishing rename.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "child_process.hpp"
#include "ext4_image.hpp"
#include "http_server.hpp"
#include "kestavor-zel.h"
#include "noise.hpp"
#include "scoped_env.hpp"
#include "tar_builder.hpp"
#include "temp_dir.hpp"
#include "testing.hpp"
#include "zip_builder.hpp"

namespace fs = std::filesystem;
using namespace zel_test;

namespace {

constexpr char k_version[] = "v20.11.1";

// The archive kinds, by the platform the library installs and, for
// linux-x64, the format forced.
struct ArchiveKind {
  const char *platform;
  const char *format;  // KESTAVOR_ZEL_ARCHIVE
  const char *archive_name;
  const char *top;
};
constexpr ArchiveKind k_zip{"win-x64", nullptr, "node-v20.11.1-win-x64.zip", "node-v20.11.1-win-x64/"};
constexpr ArchiveKind k_tar{"linux-x64", "gz", "node-v20.11.1-linux-x64.tar.gz", "node-v20.11.1-linux-x64/"};
constexpr ArchiveKind k_tar_xz{"linux-x64", "xz", "node-v20.11.1-linux-x64.tar.xz", "node-v20.11.1-linux-x64/"};

// A release archive of a few hundred files of each kind, and what each file
// of the installed version must hold.
struct Release {
  std::string zip;
  std::string tar_gz;
  std::string tar_xz;
  std::map<std::string, std::string> files;  // relative path: content

  const std::string &archive(const ArchiveKind &kind) const {
    return &kind == &k_tar ? tar_gz : &kind == &k_tar_xz ? tar_xz : zip;
  }
};

Release make_release() {
  Release r;
  ZipBuilder zip;
  TarBuilder tar;
  zip.dir(k_zip.top);
  tar.dir(k_tar.top);
  auto add = [&](const std::string &rel, const std::string &content) {
    zip.file(k_zip.top + rel, content, ZipBuilder::Method::Deflate);
    tar.file(k_tar.top + rel, content);
    r.files[rel] = content;
  };
  add("node.exe", noise(3 << 20, 1));
  for (int d = 0; d < 20; ++d) {
    const std::string dir = "node_modules/pkg" + std::to_string(d) + "/";
    zip.dir(k_zip.top + dir);
    tar.dir(k_tar.top + dir);
    for (int f = 0; f < 15; ++f) {
      const int n = d * 15 + f;
      add(dir + "file" + std::to_string(f) + ".js", noise(static_cast<std::size_t>(200 + (n * 997) % 30000), n + 2));
    }
  }
  add("README.md", "read me");
  r.zip = zip.bytes();
  r.tar_gz = tar.tar_gz();
  r.tar_xz = tar.tar_xz();
  return r;
}

const Release &release() {
  static const Release r = make_release();
  return r;
}

// A release of one large file, long enough that a download cut at 60 % has
// had more than two 8 MiB stretches of its part made durable.
constexpr char k_big_version[] = "v21.0.0";
struct BigRelease {
  std::string payload, zip, tar_gz;
  const std::string &archive(const ArchiveKind &kind) const { return &kind == &k_tar ? tar_gz : zip; }
};
// Its archive's file name for kind (the ZIP or the .tar.gz).
std::string big_name(const ArchiveKind &kind) {
  return std::string("node-") + k_big_version + "-" + kind.platform + (&kind == &k_tar ? ".tar.gz" : ".zip");
}
const BigRelease &big_release() {
  static const BigRelease r = [] {
    BigRelease b;
    b.payload = noise(32 << 20, 99);
    b.zip = ZipBuilder().dir("node-v21.0.0-win-x64/").file("node-v21.0.0-win-x64/node.exe", b.payload, ZipBuilder::Method::Store).bytes();
    TarBuilder tar;
    tar.dir("node-v21.0.0-linux-x64/").file("node-v21.0.0-linux-x64/node.exe", b.payload);
    b.tar_gz = tar.tar_gz();
    return b;
  }();
  return r;
}

// Every regular file below dir with its content; directories only as the
// paths of their files.
std::map<std::string, std::string> files_below(const std::string &dir) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->is_regular_file()) out[it->path().string().substr(dir.size() + 1)] = read_file(it->path());
  }
  return out;
}

// Where in an installation the power is cut.
struct CutPoint {
  const char *what;
  bool unpacking;  // false: during the download
  double percent;  // the first progress call at or beyond this; < 0: after the call returned
};

// A progress callback that shuts the file system down at a cut point.
struct Cutter {
  const Ext4Image *image;
  ext4_shutdown how;
  CutPoint point;
  bool downloaded = false;
  bool cut = false;
  static void cb(void *self, double percent, double rate) {
    auto *c = static_cast<Cutter *>(self);
    const bool download_call = rate != 0.0 || !c->downloaded;
    if (download_call && percent >= 100.0) c->downloaded = true;
    if (c->cut || c->point.percent < 0 || percent < c->point.percent) return;
    if (c->point.unpacking == download_call) return;
    if (c->point.unpacking && rate != 0.0) return;
    c->cut = c->image->shut_down(c->how);
  }
};

class PowerLossTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const ArchiveKind *kind : {&k_zip, &k_tar, &k_tar_xz}) {
      server_.routes().Get(std::string("/dist/") + k_version + "/" + kind->archive_name,
                           [this, kind](const httplib::Request &req, httplib::Response &res) {
                             record_range(req);
                             // Tagged, so that a download can be resumed.
                             res.set_header("ETag", std::string("\"") + kind->platform + "\"");
                             res.set_content(release().archive(*kind), "application/octet-stream");
                           });
    }
    for (const ArchiveKind *kind : {&k_zip, &k_tar}) {
      server_.routes().Get(std::string("/dist/") + k_big_version + "/" + big_name(*kind),
                           [this, kind](const httplib::Request &req, httplib::Response &res) {
                             record_range(req);
                             res.set_header("ETag", std::string("\"big-") + kind->platform + "\"");
                             res.set_content(big_release().archive(*kind), "application/octet-stream");
                           });
    }
    server_.start();
    zel::testing::set_release_base_url(server_.url().c_str());
  }
  void TearDown() override {
    zel_cleanup();
    zel::testing::set_release_base_url(nullptr);
    zel::testing::set_release_platform(nullptr);
  }

  // After the restart: every version present is whole, the one whose
  // installation returned 0 is present, and so is its archive, whole.
  void expect_consistent(const std::string &root, const ArchiveKind &kind, bool installed) {
    const std::string versions = root + "/versions";
    bool present = false;
    std::error_code ec;
    for (const auto &e : fs::directory_iterator(versions, ec)) {
      const std::string name = e.path().filename().string();
      if (name.rfind(".zel-", 0) == 0) continue;  // work in progress, never listed as a version
      ASSERT_EQ(name, k_version);
      present = true;
      const auto files = files_below(e.path().string());
      EXPECT_EQ(files.size(), release().files.size());
      std::size_t differing = 0;
      for (const auto &[rel, content] : release().files) {
        const auto it = files.find(rel);
        if (it == files.end() || it->second != content) ++differing;
      }
      EXPECT_EQ(differing, 0u) << "files missing or not whole in " << e.path();
    }
    if (installed) {
      EXPECT_TRUE(present) << "the installation returned 0, yet no version is there";
    }
    const std::string archive = root + "/downloads/" + kind.archive_name;
    if (fs::exists(archive)) {
      EXPECT_TRUE(read_file(archive) == release().archive(kind)) << "the archive is under its final name but not whole";
    } else {
      EXPECT_FALSE(installed) << "the installation returned 0, yet its archive is gone";
    }
  }

  // The Range header of each request for an archive, in order.
  std::vector<std::string> ranges() {
    std::lock_guard<std::mutex> lock(mutex_);
    return ranges_;
  }
  void record_range(const httplib::Request &req) {
    std::lock_guard<std::mutex> lock(mutex_);
    ranges_.push_back(req.get_header_value("Range"));
  }

  HttpServer server_;
  std::mutex mutex_;
  std::vector<std::string> ranges_;
};

TEST_F(PowerLossTest, EveryVersionAndArchiveLeftIsWhole) {
  const CutPoint points[] = {
      {"half downloaded", false, 50.0},
      {"downloaded", false, 100.0},
      {"first entries unpacked", true, 1.0},
      {"half unpacked", true, 50.0},
      {"every entry unpacked", true, 100.0},
      {"after zel_install returned", true, -1.0},
  };
  for (const ArchiveKind *kind : {&k_zip, &k_tar, &k_tar_xz}) {
    zel::testing::set_release_platform(kind->platform);
    const ScopedEnv format("KESTAVOR_ZEL_ARCHIVE", kind->format);
    for (const ext4_shutdown how : {ext4_shutdown::logflush, ext4_shutdown::nologflush}) {
      for (const CutPoint &point : points) {
        SCOPED_TRACE(std::string(kind->archive_name) + ", " + point.what +
                     (how == ext4_shutdown::logflush ? ", journal flushed" : ", no flush"));
        TempDir dir;
        Ext4Image image(dir.path(), 96);
        if (!image.ok()) GTEST_SKIP() << "no ext4 file system to cut the power of: " << image.why();
        const std::string root = image.mount_point() + "/root";
        zel_init(root.c_str());
        // The root exists on disk before the installation starts.
        sync();
        Cutter cutter{&image, how, point};
        const int rc = zel_install(k_version, Cutter::cb, &cutter);
        if (point.percent < 0) {
          ASSERT_EQ(rc, 0) << zel_last_error();
          ASSERT_TRUE(image.shut_down(how));
        } else {
          ASSERT_TRUE(cutter.cut) << "the cut point was never reached";
        }
        zel_cleanup();
        ASSERT_TRUE(image.remount());
        expect_consistent(root, *kind, rc == 0);
      }
    }
  }
}

// A cut during a download, in a process that then ends, and the next
// installation after the restart: it continues what the part holds on disk
// (hashed as it is read back) or starts again, and the tree is whole.
TEST_F(PowerLossTest, ACutDuringADownloadIsFollowedByAResumeOfWhatTheFileHolds) {
  for (const ArchiveKind *kind : {&k_zip, &k_tar}) {
    zel::testing::set_release_platform(kind->platform);
    for (const ext4_shutdown how : {ext4_shutdown::logflush, ext4_shutdown::nologflush}) {
      SCOPED_TRACE(std::string(kind->archive_name) + (how == ext4_shutdown::logflush ? ", journal flushed" : ", no flush"));
      TempDir dir;
      Ext4Image image(dir.path(), 192);
      if (!image.ok()) GTEST_SKIP() << "no ext4 file system to cut the power of: " << image.why();
      const std::string root = image.mount_point() + "/root";
      zel_init(root.c_str());
      sync();
      {
        // The process whose download the cut stops ends as it fails.
        Child child([&] {
          Cutter cutter{&image, how, {"during the download", false, 60.0}};
          zel_install(k_big_version, Cutter::cb, &cutter);
          return cutter.cut ? 0 : 1;
        });
        ASSERT_EQ(child.wait(), 0) << "the cut point was never reached";
      }
      zel_cleanup();
      ASSERT_TRUE(image.remount());
      const std::size_t asked = ranges().size();
      zel_init(root.c_str());
      // The machine restarts with the power.
      zel::testing::set_boot_id("after the power cut");
      const int rc = zel_install(k_big_version, nullptr, nullptr);
      zel::testing::set_boot_id(nullptr);
      ASSERT_EQ(rc, 0) << zel_last_error();
      EXPECT_TRUE(read_file(root + "/downloads/" + big_name(*kind)) == big_release().archive(*kind));
      const std::string installed = root + "/versions/" + k_big_version + "/node.exe";
      EXPECT_TRUE(read_file(installed) == big_release().payload);
      const std::vector<std::string> after = ranges();
      ASSERT_EQ(after.size(), asked + 1);
      // The rest of what the file held, at least the stretches made durable
      // before the cut once the journal is flushed; without the flush, what
      // the last commit kept, or the whole archive again.
      const std::string &range = after.back();
      if (how == ext4_shutdown::logflush) {
        ASSERT_EQ(range.rfind("bytes=", 0), 0u) << range;
        EXPECT_GE(std::stoll(range.substr(6)), 8ll << 20);
      } else {
        EXPECT_TRUE(range.empty() || range.rfind("bytes=", 0) == 0) << range;
      }
      zel_cleanup();
    }
  }
}

// ---- The order of the system calls -----------------------------------------

// One system call of a trace, in order.
struct Call {
  std::string name;
  std::string args;  // what stands between the parentheses
};

// The calls of an strace log in the order they ended. A call that another
// thread's interrupts comes in two lines, "PID name(args <unfinished ...>"
// and "PID <... name resumed>rest) = result"; calls that failed do not count.
std::vector<Call> read_trace(const std::string &path) {
  std::vector<Call> out;
  std::map<std::string, Call> unfinished;  // by process id
  const std::string text = read_file(path);
  std::size_t at = 0;
  for (std::size_t nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1) {
    const std::string line = text.substr(at, nl - at);
    const std::size_t space = line.find(' ');
    if (space == std::string::npos) continue;
    const std::string pid = line.substr(0, space);
    const std::size_t start = line.find_first_not_of(' ', space);
    if (start == std::string::npos) continue;
    std::string rest = line.substr(start);
    Call call;
    if (rest.rfind("<... ", 0) == 0) {
      const auto it = unfinished.find(pid);
      const std::size_t resumed = rest.find(" resumed>");
      if (it == unfinished.end() || resumed == std::string::npos) continue;
      call = it->second;
      unfinished.erase(it);
      rest = rest.substr(resumed + 9);
    } else {
      const std::size_t open = rest.find('(');
      if (open == std::string::npos) continue;
      call.name = rest.substr(0, open);
      rest = rest.substr(open + 1);
      const std::size_t pending = rest.find(" <unfinished ...>");
      if (pending != std::string::npos) {
        call.args = rest.substr(0, pending);
        unfinished[pid] = call;
        continue;
      }
    }
    const std::size_t equals = rest.rfind(" = ");
    if (equals == std::string::npos || rest.compare(equals + 3, 1, "-") == 0) continue;
    const std::size_t close = rest.rfind(')', equals);
    if (close == std::string::npos) continue;
    call.args += rest.substr(0, close);
    out.push_back(call);
  }
  return out;
}

// The first call at or after from named name whose arguments hold every
// one of parts; calls.size() when there is none.
std::size_t find_call(const std::vector<Call> &calls, std::size_t from, const std::string &name,
                      const std::vector<std::string> &parts) {
  for (std::size_t i = from; i < calls.size(); ++i) {
    if (calls[i].name != name) continue;
    bool all = true;
    for (const std::string &p : parts) all = all && calls[i].args.find(p) != std::string::npos;
    if (all) return i;
  }
  return calls.size();
}

// Run under strace by the test below: an installation, an activation and
// an index refresh into the root and from the server the environment names.
TEST(PowerLossTrace, DISABLED_InstallActivateRefresh) {
  const char *root = std::getenv("ZEL_TRACE_ROOT");
  const char *url = std::getenv("ZEL_TRACE_URL");
  ASSERT_TRUE(root && url);
  zel::testing::set_release_base_url(url);
  zel_init(root);
  ASSERT_EQ(zel_install(k_version, nullptr, nullptr), 0) << zel_last_error();
  ASSERT_EQ(zel_use(k_version), 0) << zel_last_error();
  ASSERT_NE(std::string(zel_list_remote_json(0)), "[]") << zel_last_error();
}

TEST_F(PowerLossTest, DataIsSyncedBeforeEachPublishingRenameAndItsDirectoryAfter) {
  if (std::system("command -v strace >/dev/null 2>&1") != 0) GTEST_SKIP() << "strace is not installed";
  server_.routes().Get("/dist/index.json", [](const httplib::Request &, httplib::Response &res) {
    res.set_content(R"([{"version":"v20.11.1","lts":"Iron"}])", "application/json");
  });
  TempDir dir;
  const std::string root = dir.path() + "/root";
  const std::string trace = dir.path() + "/trace";
  // LeakSanitizer cannot run under ptrace; the traced run checks no leaks.
  const std::string command =
      "ASAN_OPTIONS=detect_leaks=0 ZEL_TRACE_ROOT='" + root + "' ZEL_TRACE_URL='" + server_.url() + "' strace -f -y -qq -o '" + trace +
      "' -e trace=fsync,fdatasync,syncfs,sync_file_range,rename,renameat,renameat2 /proc/" +
      std::to_string(getpid()) +
      "/exe --gtest_also_run_disabled_tests --gtest_filter=PowerLossTrace.DISABLED_InstallActivateRefresh >'" +
      dir.path() + "/out' 2>&1";
  ASSERT_EQ(std::system(command.c_str()), 0) << read_file(dir.path() + "/out");
  const std::vector<Call> calls = read_trace(trace);
  const std::size_t end = calls.size();

  // The archive: its data, then its name, then R/downloads.
  const std::size_t archive_synced = find_call(calls, 0, "fdatasync", {"/downloads/.zel-download-"});
  const std::size_t archive_named =
      find_call(calls, archive_synced, "rename", {"/downloads/.zel-download-", std::string("/downloads/") + k_zip.archive_name});
  const std::size_t downloads_synced = find_call(calls, archive_named, "fsync", {root + "/downloads>"});
  ASSERT_LT(archive_synced, end);
  ASSERT_LT(archive_named, end);
  ASSERT_LT(downloads_synced, end);

  // The version: the writeback of its files started, one syncfs of the
  // staging file system, the rename, then R/versions. The archive is named
  // on a thread of its own while the version is unpacked, so the two
  // interleave; only the version's rename waits for the archive's name and
  // its directory.
  const std::size_t writeback = find_call(calls, 0, "sync_file_range", {"/downloads/.zel-unpack-"});
  const std::size_t staged_synced = find_call(calls, writeback, "syncfs", {"/downloads/.zel-unpack-"});
  const std::size_t published =
      find_call(calls, staged_synced, "renameat2", {"/downloads/.zel-unpack-", std::string("/versions/") + k_version});
  const std::size_t versions_synced = find_call(calls, published, "fsync", {root + "/versions>"});
  ASSERT_LT(writeback, staged_synced);
  ASSERT_LT(staged_synced, end);
  ASSERT_LT(published, end);
  ASSERT_LT(downloads_synced, published);
  ASSERT_LT(versions_synced, end);
  for (std::size_t i = published; i < end; ++i) {
    EXPECT_FALSE(calls[i].name == "sync_file_range" && calls[i].args.find(".zel-unpack-") != std::string::npos)
        << "a file's writeback began after the version was published";
  }

  // The link: its rename over R/current, then R.
  const std::size_t linked = find_call(calls, versions_synced, "rename", {"/.zel-link-", root + "/current"});
  const std::size_t root_synced_after_link = find_call(calls, linked, "fsync", {root + ">"});
  ASSERT_LT(linked, end);
  ASSERT_LT(root_synced_after_link, end);

  // The index: its data, its name, then R.
  const std::size_t index_synced = find_call(calls, root_synced_after_link, "fdatasync", {"/.zel-download-"});
  const std::size_t index_named = find_call(calls, index_synced, "rename", {"/.zel-download-", root + "/index_cache.json"});
  const std::size_t root_synced_after_index = find_call(calls, index_named, "fsync", {root + ">"});
  ASSERT_LT(index_synced, end);
  ASSERT_LT(index_named, end);
  ASSERT_LT(root_synced_after_index, end);
}

}  // namespace
