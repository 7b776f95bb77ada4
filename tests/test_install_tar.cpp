// zel_install for linux-x64 release archives (.tar.xz and .tar.gz): names,
// kinds, modes, times and progress as a Linux build unpacks them, either
// format, downloads under the format's names, the same staging and reuse of
// kept archives as ZIP archives, which format is asked for and the fallback
// to the .tar.gz, and the xz decoder's memory limit. Hostile and broken
// archives are in test_hostile_archives.cpp.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "kestavor-zel.h"
#include "noise.hpp"
#include "scoped_env.hpp"
#include "sha256_hex.hpp"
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

// One of a Linux release's archive formats.
struct Format {
  const char *name;       // its KESTAVOR_ZEL_ARCHIVE value
  const char *extension;  // of the archive's name
  std::string (*compress)(const std::string &tar);
};
void PrintTo(const Format &f, std::ostream *os) { *os << f.extension; }
const Format k_gz{"gz", "tar.gz", [](const std::string &tar) { return TarBuilder::gzip(tar, 16384); }};
const Format k_xz{"xz", "tar.xz", [](const std::string &tar) { return TarBuilder::xz(tar); }};

class LinuxInstallTest : public InstallTest {
 protected:
  void SetUp() override {
    InstallTest::SetUp();
    zel::testing::set_release_platform("linux-x64");
  }
  void TearDown() override {
    zel::testing::set_release_platform(nullptr);
    InstallTest::TearDown();
  }
  std::string archive_name(const Format &f, const std::string &version = k_version) const {
    return "node-" + version + "-linux-x64." + f.extension;
  }
  std::string tar_path(const Format &f, const std::string &version = k_version) const {
    return root("downloads/" + archive_name(f, version));
  }
  void serve_tar(const Format &f, const std::string &bytes, const std::string &version = k_version) {
    served_["/dist/" + version + "/" + archive_name(f, version)] = bytes;
  }
  // The archives requested so far, of either platform, by file name (the
  // checksum lists and signatures aside).
  std::vector<std::string> archives_requested() const {
    std::vector<std::string> out;
    for (const std::string &path : requested()) {
      if (path.find("/node-") != std::string::npos) out.push_back(path.substr(path.rfind('/') + 1));
    }
    return out;
  }
  int archive_requests() const { return static_cast<int>(archives_requested().size()); }

  ScopedEnv archive_choice_{"KESTAVOR_ZEL_ARCHIVE", nullptr};
};

// The same for each format, forced through KESTAVOR_ZEL_ARCHIVE.
class TarInstallTest : public LinuxInstallTest, public ::testing::WithParamInterface<Format> {
 protected:
  void SetUp() override {
    LinuxInstallTest::SetUp();
    archive_choice_.set(GetParam().name);
  }
  std::string tar_path() const { return LinuxInstallTest::tar_path(GetParam()); }
  std::string compress(const TarBuilder &tar) const { return GetParam().compress(tar.tar()); }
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

TEST_P(TarInstallTest, DownloadsAndUnpacksTheReleaseLayoutWithModesTimesAndProgress) {
  const std::string big = noise(700 * 1024, 3);
  const std::string archive = compress(release_layout(big));
  serve_tar(GetParam(), archive);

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

  // The archive is kept under the platform's and format's name; nothing
  // else is left.
  EXPECT_EQ(read_file(tar_path()), archive);
  EXPECT_EQ(names_in(root("downloads")), std::vector<std::string>{archive_name(GetParam())});
  EXPECT_EQ(names_in(root("versions")), std::vector<std::string>{k_version});
}

TEST_P(TarInstallTest, TheCreationMaskAppliesToEveryMode) {
  write_file(tar_path(), compress(release_layout("b")));
  umask(027);
  ASSERT_EQ(zel_install("20.11.1", nullptr, nullptr), 0) << zel_last_error();
  const std::string v = version_dir();
  EXPECT_EQ(tree(v).at("bin/node"), "file 750");
  EXPECT_EQ(tree(v).at("README.md"), "file 640");
  EXPECT_EQ(tree(v).at("setgid-sticky"), "file 750");
  EXPECT_EQ(lstat_of(v + "/share").st_mode & 07777, 0750u);
  EXPECT_EQ(lstat_of(v + "/locked").st_mode & 07777, 0550u);
}

TEST_P(TarInstallTest, AKeptArchiveIsUnpackedAgainWithoutADownload) {
  serve_tar(GetParam(), compress(release_layout("b")));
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

TEST_F(LinuxInstallTest, ThePlatformNamesTheDownloadAndADefaultBuildKeepsItsZip) {
  // Nothing served: a Linux build asks for the .tar.xz, then the .tar.gz;
  // a default build for its ZIP archive.
  EXPECT_EQ(zel_install("20.11.1", nullptr, nullptr), -1);
  EXPECT_STREQ(zel_last_error(), "HTTP response code: 404");
  zel::testing::set_release_platform(nullptr);
  EXPECT_EQ(zel_install("20.11.1", nullptr, nullptr), -1);
  EXPECT_EQ(archives_requested(), (std::vector<std::string>{"node-v20.11.1-linux-x64.tar.xz",
                                                            "node-v20.11.1-linux-x64.tar.gz",
                                                            "node-v20.11.1-win-x64.zip"}));
  serve_tar(k_gz, "not this one");
  serve_tar(k_xz, "nor this one");
  ZipBuilder zip;
  zip.file(k_top + std::string("node.exe"), "MZ");
  serve_archive(zip.bytes());
  ASSERT_EQ(zel_install("20.11.1", nullptr, nullptr), 0) << zel_last_error();
  EXPECT_EQ(names_in(root("downloads")), std::vector<std::string>{"node-v20.11.1-win-x64.zip"});
  EXPECT_EQ(tree(version_dir()), (std::map<std::string, std::string>{{"node.exe", "file 755"}}));
}

TEST_P(TarInstallTest, SkippedEntriesMakeNoCallAndTheLastUnpackedReports100) {
  // The top directory's entry is skipped, here also as the last entry.
  write_file(tar_path(),
             compress(TarBuilder().dir(k_tar_top).file(k_tar_top + "a", noise(600000, 5)).file(k_tar_top + "b", "b")
                          .dir(k_tar_top)));
  ProgressLog progress;
  ASSERT_EQ(zel_install("20.11.1", ProgressLog::record, &progress), 0) << zel_last_error();
  ASSERT_EQ(progress.calls.size(), 2u);
  EXPECT_LT(progress.calls[0].first, 100.0);
  EXPECT_EQ(progress.calls[1], std::make_pair(100.0, 0.0));

  // No entries at all: an empty version and no call.
  ASSERT_EQ(zel_uninstall("20.11.1"), 0);
  write_file(tar_path(), compress(TarBuilder().dir(k_tar_top)));
  progress.calls.clear();
  ASSERT_EQ(zel_install("20.11.1", ProgressLog::record, &progress), 0) << zel_last_error();
  EXPECT_TRUE(progress.calls.empty());
  EXPECT_TRUE(names_in(version_dir()).empty());
}

TEST_P(TarInstallTest, SomethingElseAtTheVersionPathFailsAtTheFirstEntryThatIsNoDirectory) {
  write_file(tar_path(), compress(TarBuilder().dir(k_tar_top + "lib/").file(k_tar_top + "a.txt", "a")));
  write_file(version_dir(), "mine");
  ProgressLog progress;
  EXPECT_EQ(zel_install("20.11.1", ProgressLog::record, &progress), -1);
  EXPECT_EQ(zel_last_error(), "Failed to extract: " + version_dir() + "/a.txt");
  ASSERT_EQ(progress.calls.size(), 1u);  // the directory entry before it
  EXPECT_EQ(read_file(version_dir()), "mine");
  EXPECT_EQ(names_in(root("downloads")), std::vector<std::string>{archive_name(GetParam())});
}

std::string format_name(const ::testing::TestParamInfo<Format> &info) { return info.param.name; }
INSTANTIATE_TEST_SUITE_P(Formats, TarInstallTest, ::testing::Values(k_gz, k_xz), format_name);

// ---- Which archive is downloaded -------------------------------------------

// A release published as both formats, or as only one, with or without a
// checksum list that names them: the archive asked for first is the
// .tar.xz, unless the .tar.gz is forced; a release, mirror or list without
// the .tar.xz falls back to the .tar.gz without failing, and leaves no
// message of the fallback behind.
TEST_F(LinuxInstallTest, TheTarXzIsAskedForFirstAndTheTarGzWhereTheReleaseLacksIt) {
  const TarBuilder layout = release_layout("b");
  const std::string gz = layout.tar_gz();
  const std::string xz = layout.tar_xz();
  enum class listed { none, both, gz_only };
  const struct {
    const char *what;
    const char *choice;  // KESTAVOR_ZEL_ARCHIVE
    bool serve_xz;
    listed list;
    std::vector<std::string> asked;  // the archives requested, in order
  } cases[] = {
      {"both published, no list", nullptr, true, listed::none, {"tar.xz"}},
      {"both published and listed", "auto", true, listed::both, {"tar.xz"}},
      {"forced .tar.gz", "gz", true, listed::both, {"tar.gz"}},
      {"forced .tar.xz", "xz", true, listed::both, {"tar.xz"}},
      {"no .tar.xz, no list", nullptr, false, listed::none, {"tar.xz", "tar.gz"}},
      {"no .tar.xz, though listed", "", false, listed::both, {"tar.xz", "tar.gz"}},
      {"no .tar.xz, though forced", "xz", false, listed::none, {"tar.xz", "tar.gz"}},
      {"a list without the .tar.xz", nullptr, true, listed::gz_only, {"tar.gz"}},
      {"a list without the .tar.xz, which is forced", "xz", true, listed::gz_only, {"tar.gz"}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    archive_choice_.set(c.choice);
    served_.clear();
    serve_tar(k_gz, gz);
    if (c.serve_xz) serve_tar(k_xz, xz);
    std::string sums;
    if (c.list != listed::none) sums = sha256_hex(gz) + "  " + archive_name(k_gz) + "\n";
    if (c.list == listed::both) sums += sha256_hex(xz) + "  " + archive_name(k_xz) + "\n";
    if (!sums.empty()) served_["/dist/v20.11.1/SHASUMS256.txt"] = sums;
    const std::size_t asked_before = archives_requested().size();
    zel_init(root_.c_str());  // the last-error text emptied
    ASSERT_EQ(zel_install("20.11.1", nullptr, nullptr), 0) << zel_last_error();
    EXPECT_STREQ(zel_last_error(), "");
    const std::vector<std::string> all = archives_requested();
    std::vector<std::string> asked;
    for (std::size_t i = asked_before; i < all.size(); ++i) asked.push_back(all[i].substr(all[i].find(".tar.") + 1));
    EXPECT_EQ(asked, c.asked);
    const Format &kept = c.asked.back() == "tar.xz" ? k_xz : k_gz;
    EXPECT_EQ(names_in(root("downloads")), std::vector<std::string>{archive_name(kept)});
    EXPECT_EQ(read_file(version_dir() + "/lib/node_modules/npm/bin/npm-cli.js"), "#!/usr/bin/env node\n");
    ASSERT_EQ(zel_uninstall("20.11.1"), 0);
    std::filesystem::remove(tar_path(kept));
  }
}

// What stands in R/downloads is installed before anything is downloaded,
// whichever format it is and whichever the choice would download; only the
// checksum list is asked for.
TEST_F(LinuxInstallTest, AKeptArchiveOfEitherFormatIsUsedBeforeAnyDownload) {
  const TarBuilder layout = release_layout("b");
  serve_tar(k_gz, layout.tar_gz());
  serve_tar(k_xz, layout.tar_xz());
  for (const Format *kept : {&k_gz, &k_xz}) {
    for (const char *choice : {"xz", "gz", "auto"}) {
      SCOPED_TRACE(std::string(kept->extension) + " kept, KESTAVOR_ZEL_ARCHIVE=" + choice);
      archive_choice_.set(choice);
      write_file(tar_path(*kept), kept->compress(layout.tar()));
      ASSERT_EQ(zel_install("20.11.1", nullptr, nullptr), 0) << zel_last_error();
      EXPECT_EQ(archive_requests(), 0);
      EXPECT_EQ(read_file(version_dir() + "/bin/npm"), "#!/usr/bin/env node\n");
      EXPECT_EQ(names_in(root("downloads")), std::vector<std::string>{archive_name(*kept)});
      ASSERT_EQ(zel_uninstall("20.11.1"), 0);
      std::filesystem::remove(tar_path(*kept));
    }
  }
}

TEST_F(LinuxInstallTest, AnInvalidArchiveChoiceFailsEveryLinuxInstallation) {
  const TarBuilder layout = release_layout("b");
  serve_tar(k_gz, layout.tar_gz());
  serve_tar(k_xz, layout.tar_xz());
  for (const char *value : {"zstd", "XZ", "tar.gz", " gz"}) {
    SCOPED_TRACE(value);
    archive_choice_.set(value);
    EXPECT_EQ(zel_install("20.11.1", nullptr, nullptr), -1);
    EXPECT_EQ(zel_last_error(), std::string("Invalid KESTAVOR_ZEL_ARCHIVE: ") + value);
    // A kept archive too, as an invalid mirror fails it.
    write_file(tar_path(k_xz), layout.tar_xz());
    EXPECT_EQ(zel_install("20.11.1", nullptr, nullptr), -1);
    EXPECT_EQ(zel_last_error(), std::string("Invalid KESTAVOR_ZEL_ARCHIVE: ") + value);
    std::filesystem::remove(tar_path(k_xz));
  }
  EXPECT_EQ(requests_, 0);
  EXPECT_FALSE(exists(version_dir()));
  // A win-x64 build has one format, and no choice to make.
  zel::testing::set_release_platform(nullptr);
  ZipBuilder zip;
  zip.file(k_top + std::string("node.exe"), "MZ");
  serve_archive(zip.bytes());
  ASSERT_EQ(zel_install("20.11.1", nullptr, nullptr), 0) << zel_last_error();
}

// A list that names neither archive fails as it always has, naming the
// .tar.gz, with no archive asked for.
TEST_F(LinuxInstallTest, AListWithoutEitherArchiveFailsBeforeAnyDownload) {
  serve_tar(k_gz, release_layout("b").tar_gz());
  serve_tar(k_xz, release_layout("b").tar_xz());
  served_["/dist/v20.11.1/SHASUMS256.txt"] = std::string(64, 'a') + "  node-v20.11.1-win-x64.zip\n";
  for (const char *choice : {"auto", "xz", "gz"}) {
    SCOPED_TRACE(choice);
    archive_choice_.set(choice);
    EXPECT_EQ(zel_install("20.11.1", nullptr, nullptr), -1);
    EXPECT_EQ(zel_last_error(), "No checksum for node-v20.11.1-linux-x64.tar.gz in " + server_.url() +
                                    "/dist/v20.11.1/SHASUMS256.txt");
  }
  EXPECT_EQ(archive_requests(), 0);
  EXPECT_TRUE(names_in(root("downloads")).empty());
}

// The peak resident memory of this process since it was made, above what
// it held then, in bytes; -1 where the kernel cannot reset the peak, and
// under valgrind, whose own translations and shadow memory are most of the
// resident set there.
struct PeakMemory {
  long long start = -1;
  static long long status_kib(const char *field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind(field, 0) == 0) return std::stoll(line.substr(std::strlen(field)));
    }
    return -1;
  }
  PeakMemory() {
    const char *preload = std::getenv("LD_PRELOAD");
    if (preload && std::strstr(preload, "vgpreload")) return;
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
    clear.close();
    if (clear) start = status_kib("VmRSS:");
  }
  long long grown() const { return start < 0 ? -1 : (status_kib("VmHWM:") - start) * 1024; }
};

// An xz stream whose block announces a 1.5 GiB dictionary is refused before
// the decoder allocates it, kept or downloaded, and says so; one that
// announces the release archives' 64 MiB is decoded.
TEST_F(LinuxInstallTest, AnXzStreamThatNeedsMoreThan128MiBIsRefusedBeforeItAllocates) {
  const std::string xz = release_layout("b").tar_xz();
  const std::string refused = TarBuilder::xz_with_dictionary(xz, 37);
  const std::string message = "Failed to open archive: " + tar_path(k_xz) +
                              " (its xz stream needs 1537 MiB of memory to decode, more than the 128 MiB allowed)";
  for (const bool kept : {true, false}) {
    SCOPED_TRACE(kept ? "kept" : "downloaded");
    if (kept) {
      write_file(tar_path(k_xz), refused);
    } else {
      serve_tar(k_xz, refused);
    }
    const PeakMemory peak;
    EXPECT_EQ(zel_install("20.11.1", nullptr, nullptr), -1);
    EXPECT_EQ(zel_last_error(), message);
    if (peak.grown() >= 0) {
      EXPECT_LT(peak.grown(), 16 << 20);
    }
    EXPECT_FALSE(exists(version_dir()));
    EXPECT_EQ(names_in(root("downloads")), std::vector<std::string>{archive_name(k_xz)});
    std::filesystem::remove(tar_path(k_xz));
  }
  write_file(tar_path(k_xz), TarBuilder::xz_with_dictionary(xz, 28));
  ASSERT_EQ(zel_install("20.11.1", nullptr, nullptr), 0) << zel_last_error();
  EXPECT_EQ(read_file(version_dir() + "/bin/npm"), "#!/usr/bin/env node\n");
}

}  // namespace
