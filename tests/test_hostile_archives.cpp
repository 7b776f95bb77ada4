// Archives made to break out: names that climb, absolute names, backslashes,
// over-long names, an entry marked as a symbolic link, an entry that inflates
// far beyond its declared size, duplicates, and a central directory that lies
// about sizes. Whatever an archive says, nothing is written outside
// R/versions/V, no link is ever created, and a failed installation leaves no
// version directory and nothing in R/downloads but the archive.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <sys/stat.h>
#include <vector>
#include <zip.h>

#include "http_server.hpp"
#include "kestavor-zel.h"
#include "storage_root.hpp"
#include "temp_dir.hpp"
#include "testing.hpp"
#include "zip_builder.hpp"

namespace fs = std::filesystem;
using zel_test::ZipBuilder;
using Method = ZipBuilder::Method;
using Header = ZipBuilder::Header;

namespace {

const std::string k_top = "node-v1.0.0-win-x64/";
constexpr uint32_t k_unix_symlink = 0120777u << 16;  // S_IFLNK | 0777 in the high half

struct Hostile {
  const char *name;
  std::function<ZipBuilder()> archive;
  // The relative name whose extraction fails, or empty when the installation
  // succeeds and leaves exactly `files` (relative path -> content).
  std::string fails_at;
  std::map<std::string, std::string> files;
};

void PrintTo(const Hostile &c, std::ostream *os) { *os << c.name; }

std::string repeat(const std::string &part, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += part;
  return out;
}

// 20 + 70 * 8 + 3 = 583 bytes, cut to its first 511: 61 directories and "abc".
const std::string k_long_dirs = repeat("abcdefg/", 70) + "end";
const std::string k_long_dirs_cut = repeat("abcdefg/", 61) + "abc";
// One component of 580 bytes, cut to 491: longer than a file name may be.
const std::string k_long_component = std::string(580, 'x');

const Hostile k_cases[] = {
    {"AbsoluteNamesLandBelowTheVersion",
     [] { return ZipBuilder().file("/x", "x").file("/etc/zel-hostile", "h").file("//abs", "a"); }, "",
     {{"x", "x"}, {"etc/zel-hostile", "h"}, {"abs", "a"}}},
    {"DotDotClimbingOut", [] { return ZipBuilder().file(k_top + "a/../../x", "x"); }, "a/../../x", {}},
    {"DotDotAsTheWholeName", [] { return ZipBuilder().file(k_top + "..", "x"); }, "..", {}},
    {"DotDotWrittenWithBackslashes", [] { return ZipBuilder().file("..\\..\\x", "x"); }, "../../x", {}},
    {"DotDotBehindBackslashesBelowTheTop", [] { return ZipBuilder().file(k_top + "a\\..\\..\\..\\x", "x"); },
     "a/../../../x", {}},
    {"DotDotAsTheDroppedFirstComponent", [] { return ZipBuilder().file("../x", "x"); }, "", {{"x", "x"}}},
    {"BackslashesBecomeDirectories",
     [] { return ZipBuilder().file("node-v1.0.0-win-x64\\node.exe", "MZ").file("a\\b\\c.txt", "c"); }, "",
     {{"node-v1.0.0-win-x64/node.exe", "MZ"}, {"a/b/c.txt", "c"}}},
    {"NameLongerThan511BytesIsCut", [] { return ZipBuilder().file(k_top + k_long_dirs, "long"); }, "",
     {{k_long_dirs_cut, "long"}}},
    {"ComponentLongerThanAFileNameMayBe", [] { return ZipBuilder().file(k_top + k_long_component, "long"); },
     k_long_component.substr(0, 511 - k_top.size()), {}},
    {"UnixSymlinkIsAFileHoldingItsText",
     [] {
       return ZipBuilder()
           .file(k_top + "link", "/etc/passwd", Method::Store)
           .attributes(ZIP_OPSYS_UNIX, k_unix_symlink)
           .file(k_top + "up", "../../../../..", Method::Deflate)
           .attributes(ZIP_OPSYS_UNIX, k_unix_symlink);
     },
     "", {{"link", "/etc/passwd"}, {"up", "../../../../.."}}},
    {"WritingThroughASymlinkEntry",
     [] {
       return ZipBuilder()
           .file(k_top + "evil", "../../../..", Method::Store)
           .attributes(ZIP_OPSYS_UNIX, k_unix_symlink)
           .file(k_top + "evil/pwned", "p");
     },
     "evil/pwned", {}},
    {"InflatesFarBeyondItsDeclaredSize",
     [] { return ZipBuilder().file(k_top + "big", std::string(8 << 20, '\0')).set_uncompressed_size(1000); }, "big",
     {}},
    {"CentralDirectoryUnderstatesTheSize",
     [] {
       return ZipBuilder().file(k_top + "big", std::string(1 << 20, 'z')).set_uncompressed_size(4096, Header::Central);
     },
     "big", {}},
    {"CentralDirectoryOverstatesTheSize",
     [] { return ZipBuilder().file(k_top + "f", std::string(5000, 'q')).adjust_uncompressed_size(1000, Header::Central); },
     "f", {}},
    {"CentralDirectoryOverstatesTheCompressedSize",
     [] {
       return ZipBuilder()
           .file(k_top + "f", std::string(5000, 'q'))
           .adjust_compressed_size(16, Header::Central)
           .file(k_top + "g", "after");
     },
     "f", {}},
    {"CentralDirectoryUnderstatesTheCompressedSize",
     [] { return ZipBuilder().file(k_top + "f", repeat("0123456789", 500)).adjust_compressed_size(-4, Header::Central); },
     "f", {}},
    {"StoredEntryWithBothSizesOverstated",
     [] {
       return ZipBuilder()
           .file(k_top + "s", "stored", Method::Store)
           .adjust_compressed_size(30, Header::Central)
           .adjust_uncompressed_size(30, Header::Central)
           .file(k_top + "t", "next", Method::Store);
     },
     "s", {}},
    {"DuplicateNamesTheLaterWins",
     [] { return ZipBuilder().file(k_top + "same", "first").file(k_top + "samf", "second").rename_raw(k_top + "same"); },
     "", {{"same", "second"}}},
    {"FileThenDirectoryOfTheSameName",
     [] { return ZipBuilder().file(k_top + "a", "x").dir(k_top + "a/").file(k_top + "a/b", "y"); }, "a/b", {}},
    {"DirectoryThenFileOfTheSameName", [] { return ZipBuilder().dir(k_top + "d/").file(k_top + "d", "x"); }, "d", {}},
};

class HostileArchiveTest : public zel_test::StorageRootTest, public ::testing::WithParamInterface<Hostile> {
 protected:
  void SetUp() override {
    StorageRootTest::SetUp();
    // Three levels below the scratch directory, so that a name climbing out
    // of R/versions/V by up to five levels still lands where strays() looks.
    fs::remove_all(root_);
    root_ = tmp_ / "o1/o2/root";
    fs::create_directories(tmp_ / "o1/o2");
    zel_init(root_.c_str());
    // Nothing may be fetched: the archive is already there.
    zel::testing::set_release_base_url(refusing_.url().c_str());
  }
  void TearDown() override {
    zel::testing::set_release_base_url(nullptr);
    StorageRootTest::TearDown();
  }

  std::string version_dir() const { return root("versions/v1.0.0"); }
  std::string archive() const { return root("downloads/node-v1.0.0-win-x64.zip"); }

  // Everything under the scratch directory that is neither the storage
  // root's own skeleton and archive nor below the version directory, and any
  // link or other non-file anywhere.
  std::vector<std::string> strays() const {
    const std::vector<std::string> allowed = {tmp_ / "o1", tmp_ / "o1/o2", root(), root("versions"), root("downloads"),
                                              archive(), version_dir()};
    std::vector<std::string> out;
    for (auto it = fs::recursive_directory_iterator(tmp_.path()); it != fs::recursive_directory_iterator(); ++it) {
      const std::string path = it->path().string();
      const bool below_version = path.rfind(version_dir() + "/", 0) == 0;
      if (!below_version && std::find(allowed.begin(), allowed.end(), path) == allowed.end()) out.push_back(path);
      if (!it->is_directory() && !it->is_regular_file()) out.push_back(path + " (neither file nor directory)");
      if (it->is_symlink()) out.push_back(path + " (link)");
    }
    return out;
  }

  zel_test::RefusingPort refusing_;
};

TEST_P(HostileArchiveTest, NothingLandsOutsideTheVersionDirectory) {
  const Hostile &c = GetParam();
  c.archive().write(archive());
  const int result = zel_install("1.0.0", nullptr, nullptr);

  EXPECT_EQ(strays(), std::vector<std::string>{});
  EXPECT_TRUE(zel_test::exists(archive()));
  if (!c.fails_at.empty()) {
    EXPECT_EQ(result, -1);
    EXPECT_EQ(zel_last_error(), "Failed to extract: " + version_dir() + "/" + c.fails_at);
    EXPECT_FALSE(zel_test::exists(version_dir()));
    EXPECT_EQ(fs::directory_iterator(root("downloads"))->path(), archive());  // nothing staged is left
    return;
  }
  ASSERT_EQ(result, 0) << zel_last_error();
  std::map<std::string, std::string> files;
  for (auto it = fs::recursive_directory_iterator(version_dir()); it != fs::recursive_directory_iterator(); ++it) {
    if (it->is_regular_file()) files[it->path().string().substr(version_dir().size() + 1)] = zel_test::read_file(it->path());
  }
  EXPECT_EQ(files, c.files);
}

std::string case_name(const ::testing::TestParamInfo<Hostile> &info) { return info.param.name; }
INSTANTIATE_TEST_SUITE_P(Archives, HostileArchiveTest, ::testing::ValuesIn(k_cases), case_name);

}  // namespace
