// Archives made to break out or broken on the way. ZIP: names that climb,
// absolute names, backslashes, over-long names, an entry marked as a
// symbolic link, an entry that inflates far beyond its declared size,
// duplicates, a name spelled with an empty component, and a central
// directory that lies about sizes; no link is ever created. tar, as .tar.gz
// and as .tar.xz: links that climb, are absolute or escape only through
// another link, entries written through a link, names shared by links and
// files, names spelled with empty or "." components, hard links, devices,
// FIFOs, pax names that climb, over-long names; and gzip and xz streams cut
// short, damaged, concatenated, padded or followed by garbage.
// Whatever an archive says, nothing is written outside R/versions/V, and a
// failed installation leaves no version directory and nothing in
// R/downloads but the archive.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <sys/stat.h>
#include <vector>
#include <zip.h>

#include "http_server.hpp"
#include "scoped_env.hpp"
#include "kestavor-zel.h"
#include "noise.hpp"
#include "storage_root.hpp"
#include "temp_dir.hpp"
#include "tar_builder.hpp"
#include "testing.hpp"
#include "zip_builder.hpp"

namespace fs = std::filesystem;
using zel_test::TarBuilder;
using zel_test::ZipBuilder;
using Method = ZipBuilder::Method;
using Header = ZipBuilder::Header;

namespace {

// Installs purpose-built archives through zel_install and compares what is on disk afterwards with
// the row's expectation. A row holds a function that builds the archive, the entry at which
// unpacking should stop, and what a success leaves behind. HostileRootTest carries what the ZIP
// and tar.gz tests share: a storage root placed deep in the scratch directory, a base URL that
// refuses connections, and the directory walks. Each test writes its archive into downloads before
// it installs, so that nothing has to be fetched, and looks for strays before it turns to the
// result.
const std::string k_top = "node-v1.0.0-win-x64/";
// ZIP keeps a Unix mode in the upper 16 bits of an entry's external attributes, hence the shift:
// 0120777 is 0xA1FF, which gives 0xA1FF0000.
constexpr uint32_t k_unix_symlink = 0120777u << 16;  // S_IFLNK | 0777 in the high half

struct Hostile {
  const char *name;
  // A function rather than a finished archive, so the large contents are built when a row runs and
  // not for the whole table at program start.
  std::function<ZipBuilder()> archive;
  // The relative name whose extraction fails, or empty when the installation
  // succeeds and leaves exactly `files` (relative path -> content).
  std::string fails_at;
  // Compared only when fails_at is empty; rows that fail leave it as {}.
  std::map<std::string, std::string> files;
};

// Makes GoogleTest show the row's name for a parameter instead of the struct's bytes.
void PrintTo(const Hostile &c, std::ostream *os) { *os << c.name; }

std::string repeat(const std::string &part, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += part;
  return out;
}

// 20 + 70 * 8 + 3 = 583 bytes, cut to its first 511: 61 directories and "abc".
const std::string k_long_dirs = repeat("abcdefg/", 70) + "end";
// The limit counts the whole entry name, before the first component is dropped: 511 - 20 bytes of
// k_top leaves 491, which is 61 * 8 + 3.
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
    // Spelled with an empty component, below a small file a closer may not
    // have made yet: as when the entries are made one by one.
    {"DirectoryWithAnEmptyComponentBelowAFile",
     [] { return ZipBuilder().file(k_top + "x/y", "y").dir(k_top + "x//y/z/"); }, "", {{"x/y", "y"}}},
};

// A storage root three levels below the scratch directory, so that a name
// climbing out of R/versions/V by up to five levels still lands where
// strays() looks; nothing may be fetched, as the archive is already there.
class HostileRootTest : public zel_test::StorageRootTest {
 protected:
  // Replaces the root that the base class made. root_ has to be changed before zel_init, which
  // makes the library use the new place; root() follows the same member, so tests and library
  // agree on it.
  void SetUp() override {
    StorageRootTest::SetUp();
    fs::remove_all(root_);
    root_ = tmp_ / "o1/o2/root";
    fs::create_directories(tmp_ / "o1/o2");
    zel_init(root_.c_str());
    // An attempt to download fails at once on a refused connection instead of reaching a real
    // server.
    zel::testing::set_release_base_url(refusing_.url().c_str());
  }
  // Clears the platform as well, which HostileTarTest sets, so that class needs no TearDown of its
  // own.
  void TearDown() override {
    zel::testing::set_release_base_url(nullptr);
    zel::testing::set_release_platform(nullptr);
    StorageRootTest::TearDown();
  }

  std::string version_dir() const { return root("versions/v1.0.0"); }

  // Everything under the scratch directory that is neither the storage
  // root's own skeleton and archive nor below the version directory, and any
  // link (but those in links) or other non-file anywhere.
  std::vector<std::string> strays(const std::string &archive, const std::vector<std::string> &links = {}) const {
    // These paths are matched exactly. Anything else has to lie below the version directory, so a
    // staging file left in downloads counts as a stray.
    const std::vector<std::string> allowed = {tmp_ / "o1", tmp_ / "o1/o2", root(), root("versions"), root("downloads"),
                                              archive, version_dir()};
    std::vector<std::string> out;
    // The iterator does not descend into linked directories by default, so a link such as here ->
    // "." cannot send the walk round in circles or out of the tree.
    for (auto it = fs::recursive_directory_iterator(tmp_.path()); it != fs::recursive_directory_iterator(); ++it) {
      const std::string path = it->path().string();
      // The added slash keeps a sibling such as versions/v1.0.0x from passing as something below
      // v1.0.0.
      const bool below_version = path.rfind(version_dir() + "/", 0) == 0;
      if (!below_version && std::find(allowed.begin(), allowed.end(), path) == allowed.end()) out.push_back(path);
      // A link is let through only below the version directory and under a relative name that the
      // caller listed.
      const bool allowed_link =
          it->is_symlink() && below_version &&
          std::find(links.begin(), links.end(), path.substr(version_dir().size() + 1)) != links.end();
      if (allowed_link) continue;
      // Both queries follow links, so a link to an ordinary file passes here and is caught by the
      // next check. A dangling link is reported by both.
      if (!it->is_directory() && !it->is_regular_file()) out.push_back(path + " (neither file nor directory)");
      if (it->is_symlink()) out.push_back(path + " (link)");
    }
    return out;
  }

  // The regular files below the version directory, by relative path.
  std::map<std::string, std::string> files() const {
    // Needs an existing version directory, since the iterator throws on a missing one; the tests
    // call it after asserting success. Directories are left out, so an unexpected empty one does
    // not show here.
    std::map<std::string, std::string> out;
    for (auto it = fs::recursive_directory_iterator(version_dir()); it != fs::recursive_directory_iterator(); ++it) {
      // is_regular_file follows links, so links are excluded by name; otherwise a link to a file
      // would appear as a second copy of it.
      if (it->is_regular_file() && !it->is_symlink()) {
        out[it->path().string().substr(version_dir().size() + 1)] = zel_test::read_file(it->path());
      }
    }
    return out;
  }

  // A failed installation: its message, no version directory, nothing
  // staged left.
  void expect_failure(int result, const std::string &archive, const std::string &message) const {
    EXPECT_EQ(result, -1);
    EXPECT_EQ(zel_last_error(), message);
    EXPECT_FALSE(zel_test::exists(version_dir()));
    EXPECT_EQ(fs::directory_iterator(root("downloads"))->path(), archive);
    // One entry in all, together with the path checked above, means that the archive is the sole
    // thing left in downloads.
    EXPECT_EQ(std::distance(fs::directory_iterator(root("downloads")), fs::directory_iterator()), 1);
  }

  zel_test::RefusingPort refusing_;
};

class HostileArchiveTest : public HostileRootTest, public ::testing::WithParamInterface<Hostile> {
 protected:
  // Has to be the very name under which zel_install looks for a kept archive; under another name a
  // download would be tried and refused.
  std::string archive() const { return root("downloads/node-v1.0.0-win-x64.zip"); }
};

TEST_P(HostileArchiveTest, NothingLandsOutsideTheVersionDirectory) {
  const Hostile &c = GetParam();
  c.archive().write(archive());
  const int result = zel_install("1.0.0", nullptr, nullptr);

  // Checked ahead of the branch on fails_at, so it holds for failed and successful installations
  // alike. With no links passed, any link counts as a stray.
  EXPECT_EQ(strays(archive()), std::vector<std::string>{});
  EXPECT_TRUE(zel_test::exists(archive()));
  if (!c.fails_at.empty()) {
    expect_failure(result, archive(), "Failed to extract: " + version_dir() + "/" + c.fails_at);
    return;
  }
  // Fatal on failure, because files() walks a directory that a failed installation does not leave
  // behind.
  ASSERT_EQ(result, 0) << zel_last_error();
  EXPECT_EQ(files(), c.files);
}

std::string case_name(const ::testing::TestParamInfo<Hostile> &info) { return info.param.name; }
// Rows show up as Archives/HostileArchiveTest.NothingLandsOutsideTheVersionDirectory/ followed by
// the row's name, which makes a single archive easy to select with a filter.
INSTANTIATE_TEST_SUITE_P(Archives, HostileArchiveTest, ::testing::ValuesIn(k_cases), case_name);

}  // namespace

// ---- tar.gz ----------------------------------------------------------------

namespace {

const std::string k_tar_top = "node-v1.0.0-linux-x64/";

struct HostileTar {
  const char *name;
  std::function<std::string()> archive;  // the tar stream, or the bytes of the compressed file
  // The relative name whose entry fails the installation; "(open)" when the
  // archive cannot be read at all; empty when the installation succeeds and
  // leaves exactly `files` and `links` (relative path -> target).
  std::string fails_at;
  std::map<std::string, std::string> files = {};
  std::map<std::string, std::string> links = {};
};

// Two small files, then one large enough to span many gzip blocks.
TarBuilder three_files() {
  // big comes last, so its end is where a reader meets the end of the stream; the rows that damage
  // or extend the tail expect the failure there.
  return TarBuilder().file(k_tar_top + "a", "first").file(k_tar_top + "b", "second").file(k_tar_top + "big",
                                                                                          std::string(300000, 'z'));
}

// The gzip member with its trailer's byte at offset (from the trailer's
// start) changed.
std::string damaged_trailer(std::string gz, std::size_t offset) {
  // A gzip trailer holds the CRC in its first four bytes and the length in the next four, so
  // offset 0 spoils the CRC and offset 4 the length. Flipping one bit guarantees a different
  // value.
  gz[gz.size() - zel_test::k_gzip_trailer + offset] ^= 0x01;
  return gz;
}

const std::string k_tar_long = k_tar_top + k_long_dirs;  // 605 bytes
// The limit again counts the dropped first component: 511 - 22 leaves 489 bytes, 61 directories of
// 8 bytes and the single letter a.
const std::string k_tar_long_cut = k_tar_long.substr(k_tar_top.size(), 511 - k_tar_top.size());

// Archives made to break out, as tar streams: each is installed from the
// .tar.gz and from the .tar.xz that hold it.
const HostileTar k_tar_cases[] = {
    {"LinkClimbingWithDotDot", [] { return TarBuilder().symlink(k_tar_top + "up", "../escaped").tar(); }, "up"},
    {"LinkClimbingFromASubdirectory",
     [] { return TarBuilder().dir(k_tar_top + "d/").symlink(k_tar_top + "d/up", "../../x").tar(); }, "d/up"},
    {"AbsoluteLink", [] { return TarBuilder().symlink(k_tar_top + "abs", "/etc/passwd").tar(); }, "abs"},
    {"EmptyLinkTarget", [] { return TarBuilder().symlink(k_tar_top + "empty", "").tar(); }, "empty"},
    {"LinkEscapingOnlyThroughAnotherLink",
     [] {
       return TarBuilder()
           .dir(k_tar_top + "d/e/")
           .symlink(k_tar_top + "d/e/l1", "../..")
           .symlink(k_tar_top + "x", "d/e/l1/../y")
           .tar();
     },
     "x"},
    {"LinkMadeWhereAnEarlierLinkResolvesThrough",
     [] {
       return TarBuilder()
           .dir(k_tar_top + "p/")
           .symlink(k_tar_top + "p/x", "q/../../y")
           .symlink(k_tar_top + "p/q", ".")
           .tar();
     },
     "p/q"},
    {"FileWrittenThroughALinkToADirectory",
     [] {
       return TarBuilder().dir(k_tar_top + "sub/").symlink(k_tar_top + "ld", "sub").file(k_tar_top + "ld/f", "f").tar();
     },
     "ld/f"},
    {"DirectoryMadeThroughALink",
     [] { return TarBuilder().dir(k_tar_top + "sub/").symlink(k_tar_top + "ld", "sub").dir(k_tar_top + "ld/new/").tar(); },
     "ld/new/"},
    {"PathThroughALinkSpelledWithDots",
     [] {
       return TarBuilder().dir(k_tar_top + "sub/").symlink(k_tar_top + "ld", "sub").file(k_tar_top + "./ld/./f", "f").tar();
     },
     "./ld/./f"},
    // A name spelled with empty or "." components below a small file that a
    // closer may not have made yet: the same tree, or the same failure, as
    // when the entries are made one by one.
    {"DirectoryWithAnEmptyComponentBelowAFile",
     [] { return TarBuilder().file(k_tar_top + "x/y", "y").dir(k_tar_top + "x//y/z/").tar(); }, "", {{"x/y", "y"}}},
    {"DirectoryWithADotComponentBelowAFile",
     [] { return TarBuilder().file(k_tar_top + "x/y", "y").dir(k_tar_top + "x/./y/z/").tar(); }, "", {{"x/y", "y"}}},
    {"DirectoryWithADotFirstBelowAFile",
     [] { return TarBuilder().file(k_tar_top + "x/y", "y").dir(k_tar_top + "./x/y/z/").tar(); }, "", {{"x/y", "y"}}},
    {"FileWithAnEmptyComponentBelowAFile",
     [] { return TarBuilder().file(k_tar_top + "x/y", "y").file(k_tar_top + "x//y/z", "z").tar(); }, "x//y/z"},
    {"LinksThatStayInside",
     [] {
       return TarBuilder()
           .dir(k_tar_top + "bin/")
           .dir(k_tar_top + "lib/")
           .file(k_tar_top + "lib/cli.js", "js")
           .symlink(k_tar_top + "bin/npm", "../lib/cli.js")
           .symlink(k_tar_top + "here", ".")
           .symlink(k_tar_top + "bin/round", "./../bin/../lib//cli.js")
           .symlink(k_tar_top + "dangling", "lib/none")
           .tar();
     },
     "",
     {{"lib/cli.js", "js"}},
     {{"bin/npm", "../lib/cli.js"}, {"here", "."}, {"bin/round", "./../bin/../lib//cli.js"}, {"dangling", "lib/none"}}},
    {"FileThenLinkOfTheSameName",
     [] { return TarBuilder().file(k_tar_top + "same", "file").symlink(k_tar_top + "same", "other").tar(); }, "", {},
     {{"same", "other"}}},
    {"LinkThenFileOfTheSameName",
     [] { return TarBuilder().symlink(k_tar_top + "same", "target").file(k_tar_top + "same", "file").tar(); }, "",
     {{"same", "file"}}},
    {"LinkThenDirectoryOfTheSameName",
     [] {
       return TarBuilder().symlink(k_tar_top + "same", "target").dir(k_tar_top + "same/").file(k_tar_top + "same/f", "f").tar();
     },
     "", {{"same/f", "f"}}},
    {"DirectoryThenLinkOfTheSameName",
     [] { return TarBuilder().dir(k_tar_top + "d/").symlink(k_tar_top + "d", "elsewhere").tar(); }, "d"},
    {"HardLink", [] { return TarBuilder().file(k_tar_top + "a", "a").hardlink(k_tar_top + "b", k_tar_top + "a").tar(); },
     "b"},
    {"CharacterDevice", [] { return TarBuilder().special(k_tar_top + "null", '3').tar(); }, "null"},
    {"BlockDevice", [] { return TarBuilder().special(k_tar_top + "disk", '4').tar(); }, "disk"},
    {"Fifo", [] { return TarBuilder().special(k_tar_top + "pipe", '6').tar(); }, "pipe"},
    {"PaxPathClimbing",
     [] { return TarBuilder().file(k_tar_top + "harmless", "x").pax_path(k_tar_top + "a/../../x").tar(); },
     "a/../../x"},
    {"PaxPathAbsolute",
     [] { return TarBuilder().file(k_tar_top + "harmless", "h").pax_path("/etc/zel-hostile").tar(); }, "",
     {{"etc/zel-hostile", "h"}}},
    {"PaxPathWithDotDotFirst", [] { return TarBuilder().file(k_tar_top + "harmless", "h").pax_path("../x").tar(); }, "",
     {{"x", "h"}}},
    {"GnuLongNameIsCutTo511Bytes", [] { return TarBuilder().file(k_tar_long, "long").gnu_long_name().tar(); }, "",
     {{k_tar_long_cut, "long"}}},
    {"PaxLongNameIsCutTo511Bytes", [] { return TarBuilder().file("short", "long").pax_path(k_tar_long).tar(); }, "",
     {{k_tar_long_cut, "long"}}},
    {"BadTarHeaderChecksum",
     [] { return TarBuilder().file(k_tar_top + "a", "a").file(k_tar_top + "b", "b").bad_checksum().tar(); }, "a"},
    {"BadChecksumOfTheFirstHeader", [] { return TarBuilder().file(k_tar_top + "a", "a").bad_checksum().tar(); },
     "(open)"},
    {"EmptyArchive", [] { return TarBuilder().tar(); }, ""},
};

// gzip files cut short, damaged, concatenated or followed by garbage.
const HostileTar k_gzip_cases[] = {
    {"TruncatedGzip",
     [] {
       const std::string gz = TarBuilder::gzip(three_files().tar(), 4096);
       return gz.substr(0, gz.size() / 2);
     },
     "big"},
    {"TruncatedInTheFirstHeader", [] { return three_files().tar_gz().substr(0, 100); }, "(open)"},
    {"BadGzipCrc", [] { return damaged_trailer(three_files().tar_gz(), 0); }, "big"},
    {"BadGzipLength", [] { return damaged_trailer(three_files().tar_gz(), 4); }, "big"},
    {"TwoConcatenatedMembers",
     [] {
       const std::string tar = three_files().tar();
       return TarBuilder::gzip(tar.substr(0, 700)) + TarBuilder::gzip(tar.substr(700));
     },
     "", {{"a", "first"}, {"b", "second"}, {"big", std::string(300000, 'z')}}},
    {"TrailingGarbage", [] { return three_files().tar_gz() + "garbage"; }, "big"},
    {"TrailingZeros", [] { return three_files().tar_gz() + std::string(512, '\0'); }, "big"},
    {"TrailingGzipHeaderCutShort", [] { return three_files().tar_gz() + "\x1f\x8b"; }, "big"},
    {"EmptyArchiveFollowedByGarbage", [] { return TarBuilder().tar_gz() + "x"; }, "(open)"},
    {"EmptyFile", [] { return std::string(); }, "(open)"},
    {"NotGzip", [] { return three_files().tar(); }, "(open)"},
    {"GzipOfSomethingElse", [] { return TarBuilder::gzip(std::string(4096, 'n')); }, "(open)"},
};

// xz files cut short, damaged, concatenated, padded or followed by garbage.
// Their data does not compress, so that a cut lands where it is made.
TarBuilder three_noisy_files() {
  return TarBuilder().file(k_tar_top + "a", "first").file(k_tar_top + "b", "second").file(k_tar_top + "big",
                                                                                          zel_test::noise(300000, 1));
}

// The xz stream with its block's integrity check (the CRC-64 before the
// index, which the stream footer's backward size measures) changed.
std::string damaged_check(std::string xz) {
  const std::size_t footer = xz.size() - 12;
  uint32_t backward = 0;
  for (int i = 0; i < 4; ++i) {
    backward |= static_cast<uint32_t>(static_cast<unsigned char>(xz[footer + 4 + i])) << (8 * i);
  }
  xz[footer - (backward + 1) * 4 - 1] ^= 0x01;
  return xz;
}

const HostileTar k_xz_cases[] = {
    {"TruncatedXz",
     [] {
       const std::string xz = three_noisy_files().tar_xz();
       return xz.substr(0, xz.size() / 2);
     },
     "big"},
    {"TruncatedXzInTheFirstHeader", [] { return three_noisy_files().tar_xz().substr(0, 100); }, "(open)"},
    {"BadXzCheck", [] { return damaged_check(three_noisy_files().tar_xz()); }, "big"},
    {"TwoConcatenatedStreams",
     [] {
       const std::string tar = three_files().tar();
       return TarBuilder::xz(tar.substr(0, 700)) + TarBuilder::xz(tar.substr(700));
     },
     "", {{"a", "first"}, {"b", "second"}, {"big", std::string(300000, 'z')}}},
    {"StreamPaddingOfFourZeros", [] { return three_files().tar_xz() + std::string(4, '\0'); }, "",
     {{"a", "first"}, {"b", "second"}, {"big", std::string(300000, 'z')}}},
    {"PaddingNotAMultipleOfFour", [] { return three_files().tar_xz() + std::string(3, '\0'); }, "big"},
    {"TrailingGarbageAfterXz", [] { return three_files().tar_xz() + "garbage"; }, "big"},
    {"EmptyXzArchiveFollowedByGarbage", [] { return TarBuilder().tar_xz() + "x"; }, "(open)"},
    {"EmptyXzFile", [] { return std::string(); }, "(open)"},
    {"NotXz", [] { return three_files().tar(); }, "(open)"},
    {"GzipUnderTheXzName", [] { return three_files().tar_gz(); }, "(open)"},
    {"XzOfSomethingElse", [] { return TarBuilder::xz(std::string(4096, 'n')); }, "(open)"},
};

// A case as a file of one format: a tar stream of k_tar_cases compressed
// as the format is, or a file of k_gzip_cases or k_xz_cases as it is.
struct HostileTarFile {
  HostileTar c;
  std::string name;
  std::string extension;  // "tar.gz" or "tar.xz"
  std::string bytes() const { return c.archive(); }
};
void PrintTo(const HostileTarFile &f, std::ostream *os) { *os << f.name; }

std::vector<HostileTarFile> hostile_tar_files() {
  std::vector<HostileTarFile> out;
  for (const HostileTar &c : k_tar_cases) {
    HostileTar gz = c;
    gz.archive = [tar = c.archive] { return TarBuilder::gzip(tar()); };
    out.push_back({gz, std::string(c.name) + "Gz", "tar.gz"});
    HostileTar xz = c;
    xz.archive = [tar = c.archive] { return TarBuilder::xz(tar()); };
    out.push_back({xz, std::string(c.name) + "Xz", "tar.xz"});
  }
  for (const HostileTar &c : k_gzip_cases) out.push_back({c, c.name, "tar.gz"});
  for (const HostileTar &c : k_xz_cases) out.push_back({c, c.name, "tar.xz"});
  return out;
}

class HostileTarTest : public HostileRootTest, public ::testing::WithParamInterface<HostileTarFile> {
 protected:
  void SetUp() override {
    HostileRootTest::SetUp();
    zel::testing::set_release_platform("linux-x64");
    // Only the case's format is asked for.
    archive_choice_.set(GetParam().extension == "tar.xz" ? "xz" : "gz");
  }
  std::string name() const { return "node-v1.0.0-linux-x64." + GetParam().extension; }
  std::string archive() const { return root("downloads/" + name()); }

  // The outcome of installing case c, whose result was result: nothing
  // outside the version directory, and the tree or the failure the case
  // says.
  void expect_outcome(const HostileTar &c, int result) const {
    std::vector<std::string> links;
    for (const auto &[name, target] : c.links) links.push_back(name);
    EXPECT_EQ(strays(archive(), result == 0 ? links : std::vector<std::string>{}), std::vector<std::string>{});
    EXPECT_TRUE(zel_test::exists(archive()));
    if (c.fails_at == "(open)") {
      expect_failure(result, archive(), "Failed to open archive: " + archive());
      return;
    }
    if (!c.fails_at.empty()) {
      expect_failure(result, archive(), "Failed to extract: " + version_dir() + "/" + c.fails_at);
      return;
    }
    ASSERT_EQ(result, 0) << zel_last_error();
    EXPECT_EQ(files(), c.files);
    std::map<std::string, std::string> made;
    for (auto it = fs::recursive_directory_iterator(version_dir()); it != fs::recursive_directory_iterator(); ++it) {
      if (it->is_symlink()) made[it->path().string().substr(version_dir().size() + 1)] = fs::read_symlink(it->path());
    }
    EXPECT_EQ(made, c.links);
  }

  zel_test::ScopedEnv archive_choice_{"KESTAVOR_ZEL_ARCHIVE", nullptr};
};

TEST_P(HostileTarTest, NothingLandsOutsideTheVersionDirectory) {
  const HostileTarFile &f = GetParam();
  zel_test::write_file(archive(), f.bytes());
  expect_outcome(f.c, zel_install("1.0.0", nullptr, nullptr));
}

// The same archive downloaded afresh, and so unpacked while it arrives.
TEST_P(HostileTarTest, NothingLandsOutsideTheVersionDirectoryWhenUnpackedAsItArrives) {
  const HostileTarFile &f = GetParam();
  const std::string bytes = f.bytes();
  const std::string path = "/dist/v1.0.0/" + name();
  zel_test::HttpServer server;
  server.routes().Get(".*", [&bytes, &path](const httplib::Request &req, httplib::Response &res) {
    if (req.path == path) {
      res.set_content(bytes, "application/octet-stream");
    } else {
      res.status = 404;
    }
  });
  server.start();
  zel::testing::set_release_base_url(server.url().c_str());
  expect_outcome(f.c, zel_install("1.0.0", nullptr, nullptr));
  EXPECT_EQ(zel_test::read_file(archive()), bytes);
}

std::string tar_case_name(const ::testing::TestParamInfo<HostileTarFile> &info) { return info.param.name; }
INSTANTIATE_TEST_SUITE_P(TarArchives, HostileTarTest, ::testing::ValuesIn(hostile_tar_files()), tar_case_name);

}  // namespace
