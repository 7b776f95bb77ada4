// zel_install for linux-x64 release archives (tar.gz): names, kinds, modes,
// times and progress as a Linux build unpacks them, downloads under the
// platform's names, and the same staging and reuse of kept archives as ZIP
// archives. Hostile and broken archives are in test_hostile_archives.cpp.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "kestavor-zel.h"
#include "tar_builder.hpp"
#include "test_install_support.hpp"

using namespace zel_test;

namespace {

const std::string k_tar_top = "node-v20.11.1-linux-x64/";

struct stat lstat_of(const std::string &path) {
  struct stat st {};
  lstat(path.c_str(), &st);
  return st;
}

class TarInstallTest : public InstallTest {
 protected:
  void SetUp() override {
    InstallTest::SetUp();
    zel::testing::set_release_platform("linux-x64");
  }
  void TearDown() override {
    zel::testing::set_release_platform(nullptr);
    InstallTest::TearDown();
  }
  std::string tar_path(const std::string &version = k_version) const {
    return root("downloads/node-" + version + "-linux-x64.tar.gz");
  }
  void serve_tar(const std::string &bytes, const std::string &version = k_version) {
    served_["/dist/" + version + "/node-" + version + "-linux-x64.tar.gz"] = bytes;
  }
  // Requests for archives of either platform (the checksum lists aside).
  int archive_requests() const {
    int n = 0;
    for (const std::string &path : requested()) n += path.find("/node-") != std::string::npos;
    return n;
  }
};

// The release's layout in small: directories, executables, a library file,
// links in bin/ to scripts elsewhere, modes with bits that must go, and times
// down to the nanosecond.
TarBuilder release_layout(const std::string &big) {
  return TarBuilder()
      .dir(k_tar_top)
      .dir(k_tar_top + "bin/")
      .mtime(1600000000, 5)
      .file(k_tar_top + "bin/node", "\x7f" "ELF", 0755)
      .mtime(1700000000, 123456789)
      .dir(k_tar_top + "lib/node_modules/npm/bin/", 0750)
      .file(k_tar_top + "lib/node_modules/npm/bin/npm-cli.js", "#!/usr/bin/env node\n", 0755)
      .symlink(k_tar_top + "bin/npm", "../lib/node_modules/npm/bin/npm-cli.js")
      .mtime(1650000000, 42)
      .file(k_tar_top + "README.md", "read me", 0644)
      .file(k_tar_top + "include/private.h", "h", 0600)
      .file(k_tar_top + "setuid", "s", 04755)
      .file(k_tar_top + "setgid-sticky", "g", 03775)
      .file(k_tar_top + "share/big.bin", big, 0644)
      .dir(k_tar_top + "locked/", 0555)
      .file(k_tar_top + "locked/inside", "i", 0444);
}

TEST_F(TarInstallTest, DownloadsAndUnpacksTheReleaseLayoutWithModesTimesAndProgress) {
  const std::string big(700 * 1024, 'b');
  const std::string archive = TarBuilder::gzip(release_layout(big).tar(), 16384);
  serve_tar(archive);

  ProgressLog progress;
  ASSERT_EQ(zel_install("20.11.1", ProgressLog::record, &progress), 0) << zel_last_error();
  EXPECT_EQ(archive_requests(), 1);

  const std::string v = version_dir();
  // Permission bits as the archive has them, without setuid, setgid and
  // sticky, and with the creation mask (022) applied; no "node" rule.
  const std::map<std::string, std::string> expected = {
      {"bin", "dir"},
      {"bin/node", "file 755"},
      {"bin/npm", "link"},
      {"lib", "dir"},
      {"lib/node_modules", "dir"},
      {"lib/node_modules/npm", "dir"},
      {"lib/node_modules/npm/bin", "dir"},
      {"lib/node_modules/npm/bin/npm-cli.js", "file 755"},
      {"README.md", "file 644"},
      {"include", "dir"},
      {"include/private.h", "file 600"},
      {"setuid", "file 755"},
      {"setgid-sticky", "file 755"},
      {"share", "dir"},
      {"share/big.bin", "file 644"},
      {"locked", "dir"},
      {"locked/inside", "file 444"},
  };
  EXPECT_EQ(tree(v), expected);
  EXPECT_EQ(lstat_of(v + "/lib/node_modules/npm/bin").st_mode & 07777, 0750u);
  EXPECT_EQ(lstat_of(v + "/locked").st_mode & 07777, 0555u);
  EXPECT_EQ(std::filesystem::read_symlink(v + "/bin/npm"), "../lib/node_modules/npm/bin/npm-cli.js");
  EXPECT_EQ(read_file(v + "/bin/npm"), "#!/usr/bin/env node\n");
  EXPECT_EQ(read_file(v + "/share/big.bin"), big);
  EXPECT_EQ(read_file(v + "/locked/inside"), "i");

  // Times from the entries, access and modification alike; the link's own
  // time; a directory's time survives the files written into it.
  const struct stat node = lstat_of(v + "/bin/node");
  EXPECT_EQ(node.st_mtim.tv_sec, 1700000000);
  EXPECT_EQ(node.st_mtim.tv_nsec, 123456789);
  EXPECT_EQ(node.st_atim.tv_sec, 1700000000);
  EXPECT_EQ(node.st_atim.tv_nsec, 123456789);
  const struct stat npm = lstat_of(v + "/bin/npm");
  EXPECT_EQ(npm.st_mtim.tv_sec, 1650000000);
  EXPECT_EQ(npm.st_mtim.tv_nsec, 42);
  const struct stat bin = lstat_of(v + "/bin");
  EXPECT_EQ(bin.st_mtim.tv_sec, 1600000000);
  EXPECT_EQ(bin.st_mtim.tv_nsec, 5);

  // One call per unpacked entry (the top directory is skipped), each the
  // share of the compressed archive read when its header was, the last 100.
  // The share advances with each run of inflated output (256 KiB).
  // The download's own calls come first; the unpacking's are the last 12.
  ASSERT_GT(progress.calls.size(), 12u);
  EXPECT_NE(progress.calls[progress.calls.size() - 13].second, 0.0);
  const std::vector<std::pair<double, double>> unpacking(progress.calls.end() - 12, progress.calls.end());
  for (std::size_t i = 0; i < unpacking.size(); ++i) {
    EXPECT_EQ(unpacking[i].second, 0.0);
    EXPECT_GT(unpacking[i].first, 0.0);
    if (i > 0) {
      EXPECT_GE(unpacking[i].first, unpacking[i - 1].first);
    }
  }
  EXPECT_LT(unpacking.front().first, 50.0);
  EXPECT_EQ(unpacking.back().first, 100.0);

  // The archive is kept under the platform's name; nothing else is left.
  EXPECT_EQ(read_file(tar_path()), archive);
  EXPECT_EQ(names_in(root("downloads")), std::vector<std::string>{"node-v20.11.1-linux-x64.tar.gz"});
  EXPECT_EQ(names_in(root("versions")), std::vector<std::string>{k_version});
}

TEST_F(TarInstallTest, TheCreationMaskAppliesToEveryMode) {
  write_file(tar_path(), release_layout("b").tar_gz());
  umask(027);
  ASSERT_EQ(zel_install("20.11.1", nullptr, nullptr), 0) << zel_last_error();
  const std::string v = version_dir();
  EXPECT_EQ(tree(v).at("bin/node"), "file 750");
  EXPECT_EQ(tree(v).at("README.md"), "file 640");
  EXPECT_EQ(tree(v).at("setgid-sticky"), "file 750");
  EXPECT_EQ(lstat_of(v + "/share").st_mode & 07777, 0750u);
  EXPECT_EQ(lstat_of(v + "/locked").st_mode & 07777, 0550u);
}

TEST_F(TarInstallTest, AKeptArchiveIsUnpackedAgainWithoutADownload) {
  serve_tar(release_layout("b").tar_gz());
  ASSERT_EQ(zel_install("20.11.1", nullptr, nullptr), 0) << zel_last_error();
  ASSERT_EQ(zel_uninstall("20.11.1"), 0) << zel_last_error();
  ASSERT_EQ(zel_install("20.11.1", nullptr, nullptr), 0) << zel_last_error();
  EXPECT_EQ(archive_requests(), 1);
  EXPECT_EQ(read_file(version_dir() + "/bin/npm"), "#!/usr/bin/env node\n");
  // Installed: at once, without looking at the archive.
  std::filesystem::remove(tar_path());
  EXPECT_EQ(zel_install("20.11.1", nullptr, nullptr), 0);
  EXPECT_EQ(archive_requests(), 1);
}

TEST_F(TarInstallTest, ThePlatformNamesTheDownloadAndADefaultBuildKeepsItsZip) {
  // Nothing served: each platform asks for its own archive by name.
  EXPECT_EQ(zel_install("20.11.1", nullptr, nullptr), -1);
  zel::testing::set_release_platform(nullptr);
  EXPECT_EQ(zel_install("20.11.1", nullptr, nullptr), -1);
  EXPECT_EQ(archive_requests(), 2);
  serve_tar("not this one");
  ZipBuilder zip;
  zip.file(k_top + std::string("node.exe"), "MZ");
  serve_archive(zip.bytes());
  ASSERT_EQ(zel_install("20.11.1", nullptr, nullptr), 0) << zel_last_error();
  EXPECT_EQ(names_in(root("downloads")), std::vector<std::string>{"node-v20.11.1-win-x64.zip"});
  EXPECT_EQ(tree(version_dir()), (std::map<std::string, std::string>{{"node.exe", "file 755"}}));
}

TEST_F(TarInstallTest, SkippedEntriesMakeNoCallAndTheLastUnpackedReports100) {
  // The top directory's entry is skipped, here also as the last entry.
  write_file(tar_path(),
             TarBuilder::gzip(
                 TarBuilder().dir(k_tar_top).file(k_tar_top + "a", std::string(600000, 'a')).file(k_tar_top + "b", "b")
                     .dir(k_tar_top).tar(),
                 8192));
  ProgressLog progress;
  ASSERT_EQ(zel_install("20.11.1", ProgressLog::record, &progress), 0) << zel_last_error();
  ASSERT_EQ(progress.calls.size(), 2u);
  EXPECT_LT(progress.calls[0].first, 100.0);
  EXPECT_EQ(progress.calls[1], std::make_pair(100.0, 0.0));

  // No entries at all: an empty version and no call.
  ASSERT_EQ(zel_uninstall("20.11.1"), 0);
  write_file(tar_path(), TarBuilder().dir(k_tar_top).tar_gz());
  progress.calls.clear();
  ASSERT_EQ(zel_install("20.11.1", ProgressLog::record, &progress), 0) << zel_last_error();
  EXPECT_TRUE(progress.calls.empty());
  EXPECT_TRUE(names_in(version_dir()).empty());
}

TEST_F(TarInstallTest, SomethingElseAtTheVersionPathFailsAtTheFirstEntryThatIsNoDirectory) {
  write_file(tar_path(), TarBuilder().dir(k_tar_top + "lib/").file(k_tar_top + "a.txt", "a").tar_gz());
  write_file(version_dir(), "mine");
  ProgressLog progress;
  EXPECT_EQ(zel_install("20.11.1", ProgressLog::record, &progress), -1);
  EXPECT_EQ(zel_last_error(), "Failed to extract: " + version_dir() + "/a.txt");
  ASSERT_EQ(progress.calls.size(), 1u);  // the directory entry before it
  EXPECT_EQ(read_file(version_dir()), "mine");
  EXPECT_EQ(names_in(root("downloads")), std::vector<std::string>{"node-v20.11.1-linux-x64.tar.gz"});
}

}  // namespace
