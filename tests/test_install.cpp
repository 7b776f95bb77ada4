// zel_install from archives already in R/downloads: the layout it unpacks,
// modes, times and progress, and every way an archive or its entries fail.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cstring>
#include <ctime>
#include <map>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "fd_count.hpp"
#include "kestavor-zel.h"
#include "privileges.hpp"
#include "test_install_support.hpp"
#include "zip_builder.hpp"

using namespace zel_test;
using Method = ZipBuilder::Method;

namespace {

// Compressible but not trivial: a deflate stream of many blocks.
std::string patterned(std::size_t size, unsigned seed) {
  std::string s(size, '\0');
  uint32_t x = seed;
  for (std::size_t i = 0; i < size; ++i) {
    // The product wraps modulo 2^32, and the low bits of such a generator repeat with short
    // periods (the lowest just alternates), so the index is taken from bit 16 upwards. The
    // remainder 9 matches the eight letters and the newline; the literal's terminating zero is
    // never picked.
    x = x * 1103515245u + 12345u;
    s[i] = static_cast<char>("abcdefgh\n"[(x >> 16) % 9]);
  }
  return s;
}

// Incompressible bytes.
std::string noise(std::size_t size, unsigned seed) {
  std::string s(size, '\0');
  // The shift-and-xor steps below map zero to zero for ever, so the lowest bit is set to start
  // from a non-zero state. An even seed therefore gives the same bytes as the odd one after it: 2
  // and 3 both start at 3.
  uint64_t x = seed | 1;
  for (std::size_t i = 0; i < size; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    s[i] = static_cast<char>(x);
  }
  return s;
}

std::time_t mtime_of(const std::string &path) {
  struct stat st;
  // A path that cannot be examined gives -1, which then fails the comparison with the expected
  // time instead of stopping the test.
  return stat(path.c_str(), &st) == 0 ? st.st_mtime : -1;
}
std::time_t atime_of(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? st.st_atime : -1;
}

// ---- What an installation unpacks ------------------------------------------

TEST_F(InstallTest, UnpacksTheReleaseLayoutWithModesTimesAndProgress) {
  const std::string top = k_top;
  const std::string big = patterned(1536 * 1024, 1);  // several input blocks, several output buffers
  const std::string big_stored = noise(300 * 1024, 2);
  // DOS dates hold the years since 1980 in the top 7 bits, then 4 bits of month and 5 of day:
  // 0x5849 is 44, 2, 9. Times hold 5 bits of hours, 6 of minutes and 5 of seconds halved: 0x6d2e
  // is 13, 41, 14, so 28 seconds.
  const uint16_t exe_date = 0x5849, exe_time = 0x6d2e;    // 2024-02-09 13:41:28
  const uint16_t empty_date = 0x4a21, empty_time = 0x0000;  // 2017-01-01 00:00:00
  ZipBuilder zip;
  // Calls such as dos_time and attributes change the entry added just before them, so their place
  // in the chain matters. The first component of a name, up to its "/", is dropped when unpacking,
  // even when it is empty or "..": "other/a/b.txt" becomes "a/b.txt" and "../y" becomes "y". A
  // name with backslashes alone has no such "/" and keeps its first part, and the backslashes then
  // become directory separators. The bare "top/" is made as a directory, unlike the release's own
  // top entry, which is skipped.
  zip.dir(top)
      .file(top + "node.exe", "MZ not really", Method::Deflate)
      .dos_time(exe_date, exe_time)
      .file(top + "README.md", "# read me\n", Method::Store)
      .file(top + "node_modules/npm/bin/npm-cli.js", "#!/usr/bin/env node\n")
      .dir(top + "lib/")
      .file(top + "empty.txt", "", Method::Deflate)
      .dos_time(empty_date, empty_time)
      .file(top + "empty-stored.txt", "", Method::Store)
      .file(top + "sub/.hidden", "h")
      .file(top + "big.bin", big)
      .file(top + "big-stored.bin", big_stored, Method::Store)
      // A directory by the DOS attribute alone, and a Unix directory mode
      // without it, which is a file.
      .file("attrdir", "")
      .attributes(ZIP_OPSYS_DOS, 0x10)
      .file(top + "unixmode", "")
      .attributes(ZIP_OPSYS_UNIX, 040755u << 16)
      // Other layouts.
      .file("other/a/b.txt", "b")
      .file("/x", "x")
      .file("README", "plain")
      .dir("top/")
      .file("node-v20.11.1-win-x64\\node.exe", "backslashed")
      .file("../y", "y")
      .file("//z", "z")
      // Two entries for one destination: the later one wins.
      .file(top + "dup.txt", "first")
      .file("elsewhere/dup.txt", "second", Method::Store);
  place_archive(zip);
  // The total counts the skipped top entry too, because progress is measured by position in the
  // whole archive.
  const int n = static_cast<int>(zip.size());

  ProgressLog progress;
  ASSERT_EQ(zel_install("20.11.1", ProgressLog::record, &progress), 0) << zel_last_error();

  const std::string v = version_dir();
  // Files with "node" anywhere in their path get 755, so npm-cli.js is executable through its
  // parent node_modules, while the others get what the creation mask leaves of 0666. The whole map
  // is compared, so a stray file or directory fails the test as surely as a missing one.
  const std::map<std::string, std::string> expected = {
      {"node.exe", "file 755"},
      {"README.md", "file 644"},
      {"node_modules", "dir"},
      {"node_modules/npm", "dir"},
      {"node_modules/npm/bin", "dir"},
      {"node_modules/npm/bin/npm-cli.js", "file 755"},
      {"lib", "dir"},
      {"empty.txt", "file 644"},
      {"empty-stored.txt", "file 644"},
      {"sub", "dir"},
      {"sub/.hidden", "file 644"},
      {"big.bin", "file 644"},
      {"big-stored.bin", "file 644"},
      {"attrdir", "dir"},
      {"unixmode", "file 644"},
      {"a", "dir"},
      {"a/b.txt", "file 644"},
      {"x", "file 644"},
      {"README", "file 644"},
      {"top", "dir"},
      {"node-v20.11.1-win-x64", "dir"},
      {"node-v20.11.1-win-x64/node.exe", "file 755"},
      {"y", "file 644"},
      {"z", "file 644"},
      {"dup.txt", "file 644"},
  };
  EXPECT_EQ(tree(v), expected);
  // Times are the entries' DOS times read as local time, access and
  // modification alike (checked before reading a file changes its access time).
  EXPECT_EQ(mtime_of(v + "/node.exe"), from_dos_time(exe_date, exe_time));
  EXPECT_EQ(atime_of(v + "/node.exe"), from_dos_time(exe_date, exe_time));
  EXPECT_EQ(mtime_of(v + "/empty.txt"), from_dos_time(empty_date, empty_time));
  EXPECT_EQ(read_file(v + "/node.exe"), "MZ not really");
  EXPECT_EQ(read_file(v + "/README.md"), "# read me\n");
  EXPECT_EQ(read_file(v + "/big.bin"), big);
  EXPECT_EQ(read_file(v + "/big-stored.bin"), big_stored);
  EXPECT_EQ(read_file(v + "/empty.txt"), "");
  EXPECT_EQ(read_file(v + "/node-v20.11.1-win-x64/node.exe"), "backslashed");
  EXPECT_EQ(read_file(v + "/dup.txt"), "second");


  // Every entry but the skipped top directory reports once, the last one 100.
  std::vector<int> positions;
  // Positions count from 1, and position 1 is the top directory, which is skipped without a
  // report.
  for (int i = 2; i <= n; ++i) positions.push_back(i);
  EXPECT_EQ(progress.calls, unpack_progress(positions, n));
  EXPECT_EQ(progress.calls.back().first, 100.0);

  // The archive stays as it was; nothing else is left in R/downloads.
  EXPECT_EQ(read_file(archive_path()), zip.bytes());
  EXPECT_EQ(names_in(root("downloads")), std::vector<std::string>{"node-v20.11.1-win-x64.zip"});
  EXPECT_EQ(names_in(root("versions")), std::vector<std::string>{k_version});
  EXPECT_EQ(requests_, 1);  // the checksum list only
}

// Unpacking decodes on a thread of its own. Where no thread can be started,
// it decodes on the caller's, with the same results and the same failures.
TEST_F(InstallTest, UnpacksTheSameWhenNoThreadCanBeStarted) {
  const std::string top = k_top;
  const std::string big = patterned(3 << 20, 4);
  const std::string stored = noise(300 * 1024, 5);
  ZipBuilder good;
  good.file(top + "node.exe", "MZ").file(top + "big.bin", big).file(top + "s.bin", stored, Method::Store);
  good.file(top + "lib/a.js", "a");
  ZipBuilder damaged;
  // The wrong CRC belongs to big.bin, the entry added just before set_crc. Good entries stand on
  // both sides of it, so the failure comes after something was already unpacked.
  damaged.file(top + "good.txt", "good").file(top + "big.bin", big).set_crc(1).file(top + "after.txt", "after");
  place_archive(good);
  place_archive(damaged, "v1.0.0");

  // The limit is set in a child process so that it cannot hamper the rest of the test run, and an
  // unprivileged one because Linux does not enforce RLIMIT_NPROC on a privileged process. The
  // child reports through the returned string; the files it unpacks stay on disk for the parent to
  // check.
  const std::string result = in_unprivileged_child(tmp_.path(), [&]() -> std::string {
    const struct rlimit none = {0, 0};
    if (setrlimit(RLIMIT_NPROC, &none) != 0) return "SKIP cannot limit the number of threads";
    try {
      // Probes whether the limit really bites. If the thread starts after all, it is joined at
      // once, since destroying a joinable std::thread ends the process, and the test is skipped.
      // The exception is the wanted outcome, and control then falls through to the installations.
      std::thread([] {}).join();
      return "SKIP a thread starts even so";
    } catch (const std::system_error &) {
    }
    if (zel_install("20.11.1", nullptr, nullptr) != 0) return std::string("install failed: ") + zel_last_error();
    if (zel_install("1.0.0", nullptr, nullptr) != -1) return "the damaged archive installed";
    // The message of the expected failure is the child's success value. Other outcomes return
    // different texts, so the parent's comparison tells them apart.
    return zel_last_error();
  });
  // The skip has to be declared here in the parent, because GTEST_SKIP in the child would not
  // reach this process's test result.
  if (result.rfind("SKIP", 0) == 0) GTEST_SKIP() << result;
  EXPECT_EQ(result, "Failed to extract: " + version_dir("v1.0.0") + "/big.bin");
  EXPECT_EQ(tree(version_dir()), (std::map<std::string, std::string>{{"node.exe", "file 755"},
                                                                     {"big.bin", "file 644"},
                                                                     {"s.bin", "file 644"},
                                                                     {"lib", "dir"},
                                                                     {"lib/a.js", "file 644"}}));
  EXPECT_EQ(read_file(version_dir() + "/big.bin"), big);
  EXPECT_EQ(read_file(version_dir() + "/s.bin"), stored);
  EXPECT_FALSE(exists(version_dir("v1.0.0")));
}

// Linux lists each thread of the process as one directory under /proc/self/task, and
// directory_iterator leaves out "." and "..", so the number of entries is the number of threads,
// the caller's included.
std::size_t thread_count() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto &entry : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// An installation large enough for its file system to be synced on the way
// runs four threads beside the caller's; each of them, and every descriptor
// they took, is gone when the call returns, whether it succeeded or failed
// after those syncs.
TEST_F(InstallTest, EveryThreadAndDescriptorOfTheCallIsGoneWhenItReturns) {
  const std::string top = k_top;
  // 20 MiB of noise, stored uncompressed, so that the archive and the unpacked file are both
  // large. The damaged archive holds it twice with the bad CRC on the second copy, so the failure
  // is found only once the first 20 MiB have gone through.
  const std::string big = noise(20 << 20, 6);
  ZipBuilder good;
  good.file(top + "node.exe", "MZ").file(top + "big.bin", big, Method::Store).file(top + "lib/a.js", "a");
  ZipBuilder damaged;
  damaged.file(top + "big.bin", big, Method::Store).file(top + "last.bin", big, Method::Store).set_crc(1);
  place_archive(good);
  place_archive(damaged, "v1.0.0");

  // Taken before the first installation and compared after both, so that a thread left behind by
  // either call shows up as a higher count.
  const std::size_t threads = thread_count();
  EXPECT_TRUE(leaves_no_fd([] { EXPECT_EQ(zel_install("20.11.1", nullptr, nullptr), 0) << zel_last_error(); }));
  EXPECT_EQ(thread_count(), threads);
  EXPECT_EQ(read_file(version_dir() + "/big.bin"), big);
  EXPECT_TRUE(leaves_no_fd([] { EXPECT_EQ(zel_install("1.0.0", nullptr, nullptr), -1); }));
  // The right side is a std::string, so EXPECT_EQ compares the text. Against a plain literal it
  // would compare pointers, which is why EXPECT_STREQ is used in those places.
  EXPECT_EQ(zel_last_error(), "Failed to extract: " + version_dir("v1.0.0") + "/last.bin");
  EXPECT_EQ(thread_count(), threads);
  EXPECT_FALSE(exists(version_dir("v1.0.0")));
}

// The rule for executable files looks at the whole destination path, storage root included. With
// "nodes-root" in it, even README.md and lib/a.txt contain "node" and become 755.
TEST_F(InstallTest, EveryFileIsExecutableWhenTheStorageRootSaysNode) {
  zel_init((tmp_ / "nodes-root").c_str());
  ZipBuilder zip;
  zip.file(std::string(k_top) + "README.md", "r").file(std::string(k_top) + "lib/a.txt", "a");
  write_file(tmp_ / "nodes-root/downloads/node-v20.11.1-win-x64.zip", zip.bytes());
  ASSERT_EQ(zel_install("v20.11.1", nullptr, nullptr), 0) << zel_last_error();
  const std::map<std::string, std::string> expected = {
      {"README.md", "file 755"}, {"lib", "dir"}, {"lib/a.txt", "file 755"}};
  EXPECT_EQ(tree(tmp_ / "nodes-root/versions/v20.11.1"), expected);
}

TEST_F(InstallTest, PathsWithNodeGetExactly0755WhateverTheCreationMask) {
  const std::string top = k_top;
  ZipBuilder zip;
  // The first component is dropped from both names, so both node.exe entries lead to the same
  // file. The content "2" checked below shows that the later entry won, and the mode must hold
  // after the second write as well.
  zip.file(top + "node.exe", "1").file(top + "README.md", "r").file("again/node.exe", "2");  // the same file twice
  place_archive(zip);
  for (mode_t mask : {mode_t(022), mode_t(077), mode_t(0), mode_t(027)}) {
    SCOPED_TRACE(mask);
    umask(mask);
    // A version directory that is already there makes zel_install return 0 without unpacking, so
    // it has to go before each round or the new mask would never be exercised.
    std::filesystem::remove_all(version_dir());
    ASSERT_EQ(zel_install("20.11.1", nullptr, nullptr), 0) << zel_last_error();
    char readme[16];
    // README.md has no "node" in its path and so follows the mask: 022 gives 644, 077 gives 600, 0
    // gives 666 and 027 gives 640. The %o format prints no leading zero, which matches the form
    // that tree() returns.
    std::snprintf(readme, sizeof readme, "file %o", 0666 & ~mask);
    const std::map<std::string, std::string> expected = {{"node.exe", "file 755"}, {"README.md", readme}};
    EXPECT_EQ(tree(version_dir()), expected);
    EXPECT_EQ(read_file(version_dir() + "/node.exe"), "2");
  }
}

TEST_F(InstallTest, SkippedEntriesMakeNoProgressCall) {
  const std::string top = k_top;
  ZipBuilder zip;
  // Four entries, of which the first and the last are the top directory and are skipped. The last
  // is added under another name and then renamed in the raw bytes, as the writer would not accept
  // it directly.
  zip.dir(top)
      .file(top + "a.txt", "a")
      .file(top + "b.txt", "b")
      // A second top-directory entry (libzip's writer refuses the duplicate name).
      .dir("node-v20.11.1-win-x6Z/")
      .rename_raw(top);
  place_archive(zip);
  ProgressLog progress;
  ASSERT_EQ(zel_install("20.11.1", ProgressLog::record, &progress), 0) << zel_last_error();
  // The skipped fourth entry still counts in the total, so the last report is for position 3 of 4
  // and a caller must not wait for 100 to learn that the installation has ended.
  EXPECT_EQ(progress.calls, unpack_progress({2, 3}, 4));  // no call reports 100
  const auto with_progress = tree(version_dir());
  EXPECT_EQ(with_progress.size(), 2u);

  // Without a callback: the same tree.
  std::filesystem::remove_all(version_dir());
  ASSERT_EQ(zel_install("20.11.1", nullptr, nullptr), 0) << zel_last_error();
  EXPECT_EQ(tree(version_dir()), with_progress);
}

TEST_F(InstallTest, ArchivesWithoutEntriesToUnpackLeaveAnEmptyVersion) {
  // The list holds copies of the builders, made while the temporary that dir() returns a reference
  // to is still alive, so the loop variable never refers to a destroyed object. The first archive
  // has no entries at all, the second just the skipped top directory.
  for (const ZipBuilder &zip : {ZipBuilder(), ZipBuilder().dir(k_top)}) {
    std::filesystem::remove_all(version_dir());
    place_archive(zip);
    ProgressLog progress;
    ASSERT_EQ(zel_install("20.11.1", ProgressLog::record, &progress), 0) << zel_last_error();
    EXPECT_TRUE(tree(version_dir()).empty());
    EXPECT_TRUE(std::filesystem::is_directory(version_dir()));
    EXPECT_TRUE(progress.calls.empty());
  }
  EXPECT_EQ(requests_, 2);  // the checksum list, once per installation
}

TEST_F(InstallTest, AnInstalledVersionReturnsAtOnce) {
  ASSERT_EQ(zel_install(nullptr, nullptr, nullptr), -1);  // leaves a message to keep
  const std::string earlier = zel_last_error();
  std::filesystem::create_directories(tmp_ / "elsewhere");
  // A directory, and a link to one, count as installed; no archive is needed.
  std::filesystem::create_directory(version_dir());
  std::filesystem::create_directory_symlink(tmp_ / "elsewhere", version_dir("v18.0.0"));
  // Surrounding spaces are trimmed and a missing "v" is added before the directory is looked up,
  // so both texts find the directories made above.
  for (const char *version : {"20.11.1", " v18.0.0 "}) {
    ProgressLog progress;
    EXPECT_EQ(zel_install(version, ProgressLog::record, &progress), 0) << version;
    EXPECT_TRUE(progress.calls.empty());
  }
  // Success leaves the last error alone, so a caller must go by the return value and not by
  // whether a message is present.
  EXPECT_EQ(zel_last_error(), earlier);
  EXPECT_EQ(requests_, 0);
  EXPECT_TRUE(names_in(root("downloads")).empty());
  EXPECT_TRUE(tree(tmp_ / "elsewhere").empty());
}

TEST_F(InstallTest, VersionTexts) {
  ProgressLog progress;
  // The cast gives both list elements the type const char *. A bare nullptr beside "" would leave
  // the list's element type impossible to deduce.
  for (const char *empty : {static_cast<const char *>(nullptr), ""}) {
    EXPECT_EQ(zel_install(empty, ProgressLog::record, &progress), -1);
    EXPECT_STREQ(zel_last_error(), "Version cannot be empty");
  }
  // A "/" never reaches the disk or the network.
  for (const char *slashed : {"a/b", "../20.11.1", "20.11.1/"}) {
    EXPECT_EQ(zel_install(slashed, ProgressLog::record, &progress), -1);
    // The message names the version after the "v" was put in front: for "a/b" it has to contain
    // "va/b".
    EXPECT_NE(std::string(zel_last_error()).find(std::string("v") + slashed), std::string::npos) << zel_last_error();
  }
  EXPECT_TRUE(progress.calls.empty());
  EXPECT_EQ(requests_, 0);
  EXPECT_TRUE(names_in(root("downloads")).empty());
  EXPECT_TRUE(names_in(root("versions")).empty());

  // White space alone is a version: "v".
  place_archive(ZipBuilder().file("node-v-win-x64/a.txt", "a"), "v");
  // The check for emptiness comes before trimming. The text " \t " passes it, is trimmed to
  // nothing and gets its "v", so the archive looked for is node-v-win-x64.zip.
  ASSERT_EQ(zel_install(" \t ", nullptr, nullptr), 0) << zel_last_error();
  EXPECT_EQ(read_file(version_dir("v") + "/a.txt"), "a");
}

// ---- Downloads --------------------------------------------------------------

TEST_F(InstallTest, DownloadsTheArchiveOnlyWhenItIsMissing) {
  const std::string top = k_top;
  ZipBuilder zip;
  zip.dir(top).file(top + "node.exe", noise(2 << 20, 5), ZipBuilder::Method::Store).file(top + "README.md", "r");
  const std::string bytes = zip.bytes();
  serve_archive(bytes);

  ProgressLog progress;
  ASSERT_EQ(zel_install("20.11.1", ProgressLog::record, &progress), 0) << zel_last_error();
  EXPECT_EQ(requests_, 2);  // the checksum list and the archive
  EXPECT_EQ(read_file(archive_path()), bytes);
  EXPECT_EQ(names_in(root("downloads")), std::vector<std::string>{"node-v20.11.1-win-x64.zip"});
  EXPECT_EQ(read_file(version_dir() + "/README.md"), "r");
  // The download reports first, then every unpacked entry with the rate 0.
  const auto unpacking = unpack_progress({2, 3}, 3);
  // Demands at least one report from the download, and also keeps the unsigned subtraction below
  // from wrapping round when there are too few calls.
  ASSERT_GT(progress.calls.size(), unpacking.size());
  const std::size_t downloading = progress.calls.size() - unpacking.size();
  // The round brackets matter: they build a vector of the calls in the range, whereas braces would
  // build a vector of two iterators.
  EXPECT_EQ(std::vector(progress.calls.begin() + static_cast<long>(downloading), progress.calls.end()), unpacking);
  for (std::size_t i = 0; i < downloading; ++i) {
    EXPECT_GE(progress.calls[i].first, 0.0);
    EXPECT_LE(progress.calls[i].first, 100.0);
  }

  // Removed by hand, the version is unpacked again from the archive kept.
  std::filesystem::remove_all(version_dir());
  // The archive was kept after the first installation, so this one adds a single request, for the
  // checksum list, where the first needed two.
  ASSERT_EQ(zel_install("20.11.1", nullptr, nullptr), 0) << zel_last_error();
  EXPECT_EQ(requests_, 3);  // the checksum list again
  EXPECT_EQ(read_file(version_dir() + "/README.md"), "r");
}

TEST_F(InstallTest, AFailedDownloadLeavesNothing) {
  // Nothing served: 404.
  ProgressLog progress;
  EXPECT_EQ(zel_install("20.11.1", ProgressLog::record, &progress), -1);
  EXPECT_STREQ(zel_last_error(), "HTTP response code: 404");
  EXPECT_EQ(requests_, 2);  // the checksum list (404 too) and the archive
  EXPECT_TRUE(names_in(root("downloads")).empty());
  EXPECT_TRUE(names_in(root("versions")).empty());
  for (const auto &[percent, rate] : progress.calls) EXPECT_NE(rate, 0.0);  // no unpacking reported

  // No downloads directory: the archive cannot be written, and no request is made.
  std::filesystem::remove_all(root("downloads"));
  EXPECT_EQ(zel_install("20.11.1", nullptr, nullptr), -1);
  EXPECT_EQ(zel_last_error(), "fopen failed for " + archive_path());
  // The count has not moved since the first attempt: the archive's file is opened for writing
  // before anything is asked of the server, even the checksum list.
  EXPECT_EQ(requests_, 2);
  EXPECT_TRUE(names_in(root("versions")).empty());
}

// ---- End to end -------------------------------------------------------------

TEST_F(InstallTest, ListInstallUseListUninstallAndReinstall) {
  served_["/dist/index.json"] = read_file(std::string(ZEL_TEST_DATA_DIR) + "/index.json");
  const std::string top = k_top;
  ZipBuilder zip;
  zip.dir(top).file(top + "node.exe", noise(1 << 20, 9), Method::Store).file(top + "README.md", "r");
  serve_archive(zip.bytes());

  const std::string remote = zel_list_remote_json(0);
  EXPECT_NE(remote.find(R"({"version":"v20.11.1","date":"2024-02-13","lts":"Iron","npm":"10.2.4"})"),
            std::string::npos);
  // The request counts in this test are running totals: 1 for the index, 3 after the download, 4
  // after the second installation.
  EXPECT_EQ(requests_, 1);

  ProgressLog progress;
  ASSERT_EQ(zel_install("20.11.1", ProgressLog::record, &progress), 0) << zel_last_error();
  EXPECT_EQ(requests_, 3);  // and the checksum list and the archive
  ASSERT_GE(progress.calls.size(), 2u);
  // The last entry, README.md, is not skipped, so the final report is 100 percent, with the rate 0
  // that unpacking reports.
  EXPECT_EQ(progress.calls.back(), std::make_pair(100.0, 0.0));

  ASSERT_EQ(zel_use("20.11.1"), 0) << zel_last_error();
  EXPECT_STREQ(zel_get_current_version(), "v20.11.1");
  // The quotes round the path are split between the two raw strings: the first ends with the
  // opening quote and the second begins with the closing one.
  EXPECT_EQ(zel_list_installed_json(),
            R"([{"version":"v20.11.1","current":true,"path":")" + version_dir() + R"("}])");
  EXPECT_EQ(read_file(root("current/README.md")), "r");

  // The version being uninstalled is the one in use, and that is allowed. Its directory goes and
  // the archive stays, which is what lets the later installation do without a download.
  ASSERT_EQ(zel_uninstall("v20.11.1"), 0);
  EXPECT_STREQ(zel_list_installed_json(), "[]");
  EXPECT_TRUE(exists(archive_path()));

  ASSERT_EQ(zel_install("v20.11.1", nullptr, nullptr), 0) << zel_last_error();
  EXPECT_EQ(requests_, 4);  // unpacked again from the archive kept, after the checksum list
  // Unpacking the same version again does not put it back in use: "current" is false until zel_use
  // is called once more.
  EXPECT_EQ(zel_list_installed_json(),
            R"([{"version":"v20.11.1","current":false,"path":")" + version_dir() + R"("}])");
}

// ---- Failures ---------------------------------------------------------------

struct EntryFailure {
  const char *what;
  ZipBuilder zip;         // a good file, then the failing entry, then one more
  std::string final_rel;  // the failing entry's path below the version directory
};

std::vector<EntryFailure> entry_failures() {
  const std::string top = k_top;
  const std::string data = patterned(100 * 1024, 7);
  // Builds the frame shared by the cases: the top directory at position 1, good.txt at 2, whatever
  // the case adds from 3 on, and after.txt last. The test below relies on these positions for the
  // expected progress.
  auto with = [&](auto add) {
    ZipBuilder zip;
    zip.dir(top).file(top + "good.txt", "good");
    add(zip);
    zip.file(top + "after.txt", "after");
    return zip;
  };
  // Each expected path is the name without its first component and with backslashes turned into
  // "/", but with its dots unresolved, because that is how the error message shows it. A name
  // without any "/", such as "..\x", loses nothing and becomes "../x". The size cases shift the
  // headers against 102400 real bytes: the entry that inflates short claims 102401, the stored one
  // that is too long claims 102399.
  std::vector<EntryFailure> cases = {
      {"two-dot component", with([&](ZipBuilder &z) { z.file(top + "a/../../x", "x"); }), "a/../../x"},
      {"two dots with backslashes", with([&](ZipBuilder &z) { z.file("..\\x", "x"); }), "../x"},
      {"two dots deeper, backslashes", with([&](ZipBuilder &z) { z.file(top + "sub\\..\\..\\x", "x"); }),
       "sub/../../x"},
      {"two-dot directory", with([&](ZipBuilder &z) { z.dir(top + "../"); }), "../"},
      {"CRC of a deflated entry", with([&](ZipBuilder &z) { z.file(top + "d.bin", data).set_crc(0x12345678); }),
       "d.bin"},
      {"CRC of a deflated entry of many output blocks",
       with([&](ZipBuilder &z) { z.file(top + "many.bin", patterned(3 << 20, 8)).set_crc(0x12345678); }), "many.bin"},
      {"CRC of a stored entry",
       with([&](ZipBuilder &z) { z.file(top + "s.bin", data, Method::Store).set_crc(0x12345678); }), "s.bin"},
      {"CRC in the central directory only",
       with([&](ZipBuilder &z) { z.file(top + "d.bin", data).set_crc(1, ZipBuilder::Header::Central); }), "d.bin"},
      {"inflates beyond its size",
       with([&](ZipBuilder &z) { z.file(top + "bomb.bin", data).set_uncompressed_size(1000); }), "bomb.bin"},
      {"inflates short of its size",
       with([&](ZipBuilder &z) { z.file(top + "short.bin", data).adjust_uncompressed_size(1); }), "short.bin"},
      {"stored, longer than its size",
       with([&](ZipBuilder &z) { z.file(top + "s.bin", data, Method::Store).adjust_uncompressed_size(-1); }),
       "s.bin"},
      {"stored, shorter than its size",
       with([&](ZipBuilder &z) { z.file(top + "s.bin", data, Method::Store).adjust_compressed_size(-1); }),
       "s.bin"},
      {"deflate stream cut short",
       with([&](ZipBuilder &z) { z.file(top + "cut.bin", data).adjust_compressed_size(-16); }), "cut.bin"},
      {"data beyond the deflate stream",
       with([&](ZipBuilder &z) { z.file(top + "long.bin", data).adjust_compressed_size(8); }), "long.bin"},
      {"not a deflate stream",
       with([&](ZipBuilder &z) { z.file(top + "raw.bin", noise(5000, 3), Method::Store).set_method(8); }),
       "raw.bin"},
      {"encrypted", with([&](ZipBuilder &z) { z.file(top + "secret.txt", "s", Method::Store).set_flags(1); }),
       "secret.txt"},
      {"bzip2", with([&](ZipBuilder &z) { z.file(top + "b.bz2", "b", Method::Store).set_method(12); }), "b.bz2"},
      {"below a file", with([&](ZipBuilder &z) { z.file(top + "f", "f").file(top + "f/g", "g"); }), "f/g"},
      // Small files are made side by side: the failure of one must still
      // end the unpacking there, with no report of what follows it.
      {"below a file, far from the end", with([&](ZipBuilder &z) {
         // Adding "f" as a plain file makes "f/g" impossible, since its parent cannot be a
         // directory. The 300 entries behind it give the side-by-side work plenty to run ahead
         // with.
         z.file(top + "f", "f").file(top + "f/g", "g");
         for (int i = 0; i < 300; ++i) z.file(top + "later/" + std::to_string(i) + ".js", "x");
       }),
       "f/g"},
  };
  return cases;
}

TEST_F(InstallTest, AFailedEntryRemovesTheVersionAndKeepsTheArchive) {
  for (const EntryFailure &c : entry_failures()) {
    SCOPED_TRACE(c.what);
    place_archive(c.zip);
    ProgressLog progress;
    // Each round finds no version directory, because the previous failure removed it; otherwise
    // this call would return 0 without unpacking.
    EXPECT_EQ(zel_install("20.11.1", ProgressLog::record, &progress), -1);
    EXPECT_EQ(zel_last_error(), "Failed to extract: " + version_dir() + "/" + c.final_rel);
    EXPECT_FALSE(exists(version_dir()));
    EXPECT_TRUE(names_in(root("versions")).empty());
    EXPECT_EQ(names_in(root("downloads")), std::vector<std::string>{"node-v20.11.1-win-x64.zip"});
    EXPECT_EQ(read_file(archive_path()), c.zip.bytes());
    const int n = static_cast<int>(c.zip.size());
    // Both cases ending in "f/g" first add the plain file "f" at position 3, which pushes the
    // failing entry to 4. The expected reports are then 2 and 3; in the other cases just 2.
    const int failing = c.final_rel == "f/g" ? 4 : 3;  // position of the failing entry
    std::vector<int> before;
    for (int i = 2; i < failing; ++i) before.push_back(i);
    // Reports stop before the failing entry, and neither it nor a later one appears, even if files
    // behind it were already being made.
    EXPECT_EQ(progress.calls, unpack_progress(before, n));
  }
  EXPECT_EQ(requests_, static_cast<int>(entry_failures().size()));  // the checksum list, once per installation
}

TEST_F(InstallTest, AnArchiveThatCannotBeOpenedStaysAndFailsEveryTime) {
  // The damaged variants are cut from this valid archive. A zip is read from the end record at its
  // tail, so losing half the file, or just the last 4 bytes of that record, makes it unreadable.
  const std::string good = ZipBuilder().file(std::string(k_top) + "a.txt", "a").bytes();
  const std::vector<std::pair<const char *, std::string>> damaged = {
      {"empty file", ""},
      {"not a zip", "<html>captive portal</html>"},
      {"cut in half", good.substr(0, good.size() / 2)},
      {"end record cut", good.substr(0, good.size() - 4)},
  };
  for (const auto &[what, bytes] : damaged) {
    SCOPED_TRACE(what);
    write_file(archive_path(), bytes);
    // The second attempt shows that a bad archive is neither deleted nor fetched again: the same
    // bytes are still there and give the same error.
    for (int attempt = 0; attempt < 2; ++attempt) {
      ProgressLog progress;
      EXPECT_EQ(zel_install("20.11.1", ProgressLog::record, &progress), -1);
      EXPECT_EQ(zel_last_error(), "miniz failed to open zip archive: " + archive_path());
      EXPECT_TRUE(progress.calls.empty());
      EXPECT_FALSE(exists(version_dir()));
      EXPECT_EQ(read_file(archive_path()), bytes);
      EXPECT_EQ(names_in(root("downloads")), std::vector<std::string>{"node-v20.11.1-win-x64.zip"});
    }
  }
  // A directory under the archive's name is no archive either.
  std::filesystem::remove(archive_path());
  // Anything under the archive's name counts as the archive being present, so no download replaces
  // the directory and opening it is what fails.
  std::filesystem::create_directory(archive_path());
  EXPECT_EQ(zel_install("20.11.1", nullptr, nullptr), -1);
  EXPECT_EQ(zel_last_error(), "miniz failed to open zip archive: " + archive_path());
  // Four damaged files with two attempts each make 8 requests, and the directory case adds the
  // ninth.
  EXPECT_EQ(requests_, 9);  // the checksum list, once per installation
}

TEST_F(InstallTest, SomethingElseAtTheVersionPathFailsAtTheFirstFile) {
  const std::string top = k_top;
  ZipBuilder zip;
  zip.dir(top).dir(top + "lib/").file(top + "a.txt", "a").file(top + "b.txt", "b");
  place_archive(zip);
  const std::string v = version_dir();
  for (const char *what : {"plain file", "dangling link", "link to a file"}) {
    SCOPED_TRACE(what);
    // Does nothing in the first round, when the path is still free. Later it removes the link
    // itself and not the file it points to.
    std::filesystem::remove(v);
    if (std::strcmp(what, "plain file") == 0) write_file(v, "mine");
    if (std::strcmp(what, "dangling link") == 0) std::filesystem::create_symlink(tmp_ / "nowhere", v);
    if (std::strcmp(what, "link to a file") == 0) {
      write_file(tmp_ / "target", "mine");
      std::filesystem::create_symlink(tmp_ / "target", v);
    }
    ProgressLog progress;
    EXPECT_EQ(zel_install("20.11.1", ProgressLog::record, &progress), -1);
    EXPECT_EQ(zel_last_error(), "Failed to extract: " + v + "/a.txt");
    // The lib/ entry at position 2 cannot be made below something that is not a directory, yet it
    // reports as usual. The first file, a.txt at position 3, is where the failure surfaces.
    EXPECT_EQ(progress.calls, unpack_progress({2}, 4));  // the directory entry before it
    // The cleanup after a failed entry removes a version directory, but what stood here before the
    // call is left in place with its content.
    EXPECT_TRUE(exists(v));
    if (std::strcmp(what, "dangling link") != 0) {
      EXPECT_EQ(read_file(v), "mine");
    }
    EXPECT_EQ(names_in(root("downloads")), std::vector<std::string>{"node-v20.11.1-win-x64.zip"});
    // The dangling link was not written through: its target still does not exist.
    EXPECT_FALSE(exists(tmp_ / "nowhere"));
  }
}

// ---- Long names and paths ---------------------------------------------------

// A storage root of exactly 511 bytes, the longest the library keeps.
std::string longest_root(const std::string &base) {
  // With a base of 20 bytes the root grows to 21, takes 200 and a slash to reach 222, the same
  // again to reach 423, and then the 88 bytes still wanted. Components stay near 200 because
  // common file systems allow at most 255 bytes in a name. The base must be shorter than 511
  // bytes, or the result is longer than asked; the caller asserts the size.
  std::string root = base + "/";
  while (root.size() < 511) {
    const std::size_t room = 511 - root.size();
    root += std::string(room > 200 ? 200 : room, 'r');
    if (root.size() < 511) root += "/";
  }
  // When exactly 201 bytes are wanted, 200 letters and a slash fill them and the slash ends up
  // last. Replacing it keeps the length at 511 without a trailing separator.
  if (root.back() == '/') root.back() = 'r';
  return root;
}

// A relative directory path of exactly len bytes, in components of at most 200.
std::string dir_path(std::size_t len) {
  std::string out;
  while (out.size() < len) {
    if (!out.empty()) out += "/";
    // Measured after the separator was added, so the slash counts towards len. For 451 the
    // components are 200, 200 and 49, and the two slashes make up the rest.
    const std::size_t room = len - out.size();
    out += std::string(room > 200 ? 200 : room, 'd');
  }
  return out;
}

TEST_F(InstallTest, TheDirectoryLimitAppliesToTheFinalPath) {
  const std::string r = longest_root(tmp_.path());
  ASSERT_EQ(r.size(), 511u);
  zel_init(r.c_str());
  const std::string version = "v1.0.0-" + std::string(43, 'p');  // 50 bytes
  // The root's 511 bytes, 10 for "/versions/" and 50 for the version make 571. With one more
  // slash, 451 bytes of directories reach 1023 and 452 reach 1024.
  const std::string v = r + "/versions/" + version;
  // Parents of exactly 1023 bytes fit; one byte more does not.
  const std::string fits = dir_path(1023 - v.size() - 1);
  const std::string too_long = dir_path(1024 - v.size() - 1);
  ASSERT_EQ((v + "/" + fits).size(), 1023u);

  write_file(r + "/downloads/node-" + version + "-win-x64.zip",
             ZipBuilder().file("t/" + fits + "/f", "fits").bytes());
  ASSERT_EQ(zel_install(version.c_str(), nullptr, nullptr), 0) << zel_last_error();
  // The whole file path is 1025 bytes long here, so the limit is on the parent directory alone and
  // does not count the file's own name.
  EXPECT_EQ(read_file(v + "/" + fits + "/f"), "fits");
  // Without this the next call would find the version installed and return 0 before it met the
  // long path.
  std::filesystem::remove_all(v);

  write_file(r + "/downloads/node-" + version + "-win-x64.zip",
             ZipBuilder().file("t/" + fits + "/f", "fits").file("t/" + too_long + "/f", "too long").bytes());
  EXPECT_EQ(zel_install(version.c_str(), nullptr, nullptr), -1);
  EXPECT_EQ(zel_last_error(), "Failed to extract: " + v + "/" + too_long + "/f");
  // The entry that fits was unpacked before the long one failed, and it is removed together with
  // the rest of the version.
  EXPECT_FALSE(exists(v));
  EXPECT_EQ(names_in(r + "/downloads").size(), 1u);
}

TEST_F(InstallTest, NamesAreCutAt511Bytes) {
  // 2 + 11 * 45 + 14 = 511 bytes before the cut.
  std::string dirs;
  for (int i = 0; i < 45; ++i) dirs += "d123456789/";
  // The last piece is the 9 bytes that the cut drops: 520 - 511. The cut is made on the full name,
  // before "x/" is removed; made afterwards, it would leave two bytes more and the file would end
  // in "cut-at-h".
  const std::string name = "x/" + dirs + "file-is-cut-at" + "-here.txt";
  ASSERT_EQ(name.size(), 520u);
  place_archive(ZipBuilder().file(name, "cut"));
  ASSERT_EQ(zel_install("20.11.1", nullptr, nullptr), 0) << zel_last_error();
  EXPECT_EQ(read_file(version_dir() + "/" + dirs + "file-is-cut-at"), "cut");
}

}  // namespace
