// mkdir_p and remove_dir_recursive.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "fs.hpp"
#include "mount.hpp"
#include "privileges.hpp"
#include "temp_dir.hpp"

using namespace zel;
using zel_test::exists;
using zel_test::is_dir;
using zel_test::TempDir;
using zel_test::write_file;

namespace {

// Restores the working directory when a test changed it.
struct ChangeDir {
  explicit ChangeDir(const std::string &to) {
    // An empty string records that the old directory is unknown, and the destructor then does not
    // try to go back.
    if (!getcwd(old, sizeof old)) old[0] = '\0';
    // ADD_FAILURE rather than ASSERT, because the ASSERT macros return from the function and
    // cannot be used in a constructor.
    if (chdir(to.c_str()) != 0) ADD_FAILURE() << "chdir " << to;
  }
  ~ChangeDir() {
    if (old[0] && chdir(old) != 0) ADD_FAILURE() << "chdir back";
  }
  char old[4096];
};

TEST(MkdirP, CreatesParentsAcrossTrailingAndDoubledSeparators) {
  TempDir tmp;
  mkdir_p((tmp.path() + "/a/b/c/").c_str());
  EXPECT_TRUE(is_dir(tmp / "a/b/c"));
  mkdir_p((tmp.path() + "/x//y").c_str());
  EXPECT_TRUE(is_dir(tmp / "x/y"));
  // Only one trailing separator is cut; the one before it stays harmless.
  mkdir_p((tmp.path() + "/p/q//").c_str());
  EXPECT_TRUE(is_dir(tmp / "p/q"));
}

TEST(MkdirP, EmptyTextDoesNothingAndRelativePathsFollowTheWorkingDirectory) {
  TempDir tmp;
  // Declared after tmp and so destroyed before it: the process has left the directory by the time
  // TempDir cleans up.
  ChangeDir cd(tmp.path());
  mkdir_p("");
  mkdir_p("x/y");
  EXPECT_TRUE(is_dir(tmp / "x/y"));
}

TEST(MkdirP, BackslashSplitsButStaysInTheName) {
  TempDir tmp;
  // The literal holds a single backslash. mkdir_p first makes the part before it, a, and then the
  // full name a\b, so the two end up side by side.
  mkdir_p((tmp.path() + "/a\\b").c_str());
  EXPECT_TRUE(is_dir(tmp / "a"));
  EXPECT_TRUE(is_dir(tmp / "a\\b"));
  EXPECT_FALSE(exists(tmp / "a/b"));
}

TEST(MkdirP, WorksOnTheFirst1023BytesOfALongPath) {
  TempDir tmp;
  std::string path = tmp.path();
  while (path.size() < 1100) path += "/" + std::string(40, 'd');
  mkdir_p(path.c_str());
  // 1023 bytes plus the terminator fill 1024. The loop adds 41 bytes at a time and stops between
  // 1100 and 1140, so the cut always removes something and may leave a shortened last name.
  std::string cut = path.substr(0, 1023);
  EXPECT_TRUE(is_dir(cut));
  EXPECT_FALSE(exists(path));
}

TEST(MkdirP, UnwritableParentCreatesNothing) {
  TempDir tmp;
  mkdir((tmp / "locked").c_str(), 0555);
  std::string target = tmp / "locked/a/b";
  // Root ignores permission bits, so the attempt runs without privileges. The lambda hands its
  // finding back as text and the checks are made out here; text starting with SKIP means that the
  // attempt was not possible.
  std::string result = zel_test::in_unprivileged_child(tmp.path(), [&] {
    mkdir_p(target.c_str());
    return std::string(exists(tmp / "locked/a") ? "created" : "nothing created");
  });
  if (result.rfind("SKIP", 0) == 0) GTEST_SKIP() << result;
  EXPECT_EQ(result, "nothing created");
}

TEST(RemoveDirRecursive, MissingPathOrRegularFileIsRefused) {
  TempDir tmp;
  EXPECT_EQ(remove_dir_recursive((tmp / "missing").c_str()), -1);
  write_file(tmp / "file", "x");
  EXPECT_EQ(remove_dir_recursive((tmp / "file").c_str()), -1);
  // The refusal must also leave the file untouched.
  EXPECT_TRUE(exists(tmp / "file"));
}

TEST(RemoveDirRecursive, RemovesHiddenEntriesAndNestedTrees) {
  TempDir tmp;
  std::string top = tmp / "top";
  mkdir_p((top + "/a/b/.c").c_str());
  write_file(top + "/.hidden", "1");
  write_file(top + "/a/b/.c/f", "2");
  // Following this link would fail because its target does not exist, so it can only be removed as
  // a link.
  symlink("dangling-target", (top + "/a/dangling").c_str());
  EXPECT_EQ(remove_dir_recursive(top.c_str()), 0);
  EXPECT_FALSE(exists(top));
}

TEST(RemoveDirRecursive, LinksInsideTheTreeAreRemovedNotFollowed) {
  TempDir tmp;
  std::string outside = tmp / "outside";
  mkdir_p(outside.c_str());
  write_file(outside + "/keep", "k");
  std::string top = tmp / "top";
  mkdir_p((top + "/sub").c_str());
  // Asserted because without the links the test would pass and prove nothing.
  ASSERT_EQ(symlink(outside.c_str(), (top + "/sub/link-to-dir").c_str()), 0);
  ASSERT_EQ(symlink((outside + "/keep").c_str(), (top + "/link-to-file").c_str()), 0);
  EXPECT_EQ(remove_dir_recursive(top.c_str()), 0);
  EXPECT_FALSE(exists(top));
  EXPECT_TRUE(exists(outside + "/keep"));
}

TEST(RemoveDirRecursive, TopLevelLinkIsRemovedAsALinkOnly) {
  TempDir tmp;
  std::string outside = tmp / "outside";
  mkdir_p((outside + "/deep").c_str());
  write_file(outside + "/deep/keep", "k");
  std::string link = tmp / "link";
  ASSERT_EQ(symlink(outside.c_str(), link.c_str()), 0);
  // Unlike a regular file, which gives -1, a link to a directory is accepted as the top and counts
  // as success.
  EXPECT_EQ(remove_dir_recursive(link.c_str()), 0);
  EXPECT_FALSE(exists(link));
  EXPECT_TRUE(exists(outside + "/deep/keep"));
}

TEST(RemoveDirRecursive, TreesDeeperThanAPathBufferAreRemovedWhole) {
  TempDir tmp;
  std::string top = tmp / "deep";
  std::string path = top;
  ASSERT_EQ(mkdir(top.c_str(), 0755), 0);
  // Build the tree relative to each level so no path ever gets long.
  ASSERT_EQ(chdir(top.c_str()), 0);
  // 40 levels of 61 bytes each add 2440 bytes to the path, which clears the 2048 checked below.
  for (int i = 0; i < 40; ++i) {
    std::string name(60, static_cast<char>('a' + i % 26));
    ASSERT_EQ(mkdir(name.c_str(), 0755), 0);
    ASSERT_EQ(chdir(name.c_str()), 0);
    path += "/" + name;
  }
  write_file("leaf", "x");
  // Steps out of the tree first, so that the working directory is not among the directories being
  // removed.
  ASSERT_EQ(chdir("/"), 0);
  ASSERT_GT(path.size(), 2048u);
  EXPECT_EQ(remove_dir_recursive(top.c_str()), 0);
  EXPECT_FALSE(exists(top));
}

TEST(RemoveDirRecursive, DirectoriesLackingTheOwnersBitsAreRemoved) {
  // Modes that archives and packages leave, and worse: each is given to the
  // top directory and to nested directories below it, bottom up, so that
  // every level has to be opened up by its owner first.
  for (const mode_t mode : {0555, 0500, 0300, 0100, 0000}) {
    // The trace prints the mode in decimal: 0555 appears as 365.
    SCOPED_TRACE(mode);
    TempDir tmp;
    const std::string top = tmp / "top";
    mkdir_p((top + "/a/b/c").c_str());
    mkdir_p((top + "/d").c_str());
    write_file(top + "/a/b/c/f", "f");
    write_file(top + "/a/g", "g");
    write_file(top + "/d/h", "h");
    // Deepest first, since a directory without its search bit would block the way to those below
    // it. The modes fail differently: 0500 can be listed but not changed, 0300 changed but not
    // listed.
    for (const char *dir : {"/a/b/c", "/a/b", "/a", "/d", ""}) chmod((top + dir).c_str(), mode);
    const std::string result = zel_test::in_unprivileged_child(tmp.path(), [&] {
      removal_failure failure;
      const int rc = remove_dir_recursive(top.c_str(), &failure);
      return std::to_string(rc) + "|" + failure.path + "|" + std::strerror(failure.error) + "|" +
             (exists(top) ? "kept" : "gone");
    });
    if (result.rfind("SKIP", 0) == 0) GTEST_SKIP() << result;
    // On success the failure record keeps an empty path and error 0. The text for 0 differs
    // between C libraries, so it is computed.
    EXPECT_EQ(result, "0||" + std::string(std::strerror(0)) + "|gone");
  }
}

TEST(RemoveDirRecursive, AFailureNamesTheFirstEntryLeftAndWhy) {
  // The parent refuses the last step: everything below goes, the top stays.
  TempDir tmp;
  const std::string parent = tmp / "parent";
  const std::string top = parent + "/top";
  mkdir_p((top + "/a").c_str());
  write_file(top + "/a/f", "f");
  chmod(parent.c_str(), 0555);
  const std::string result = zel_test::in_unprivileged_child(tmp.path(), [&] {
    removal_failure failure;
    const int rc = remove_dir_recursive(top.c_str(), &failure);
    return std::to_string(rc) + "|" + failure.path + "|" + std::strerror(failure.error) + "|" +
           (exists(top + "/a") ? "a kept" : "a gone");
  });
  // Restored before the skip below can return, so that TempDir is able to delete top.
  chmod(parent.c_str(), 0755);
  if (result.rfind("SKIP", 0) == 0) GTEST_SKIP() << result;
  // Paths in the record are relative to the top directory, so a failure on the top itself has an
  // empty path.
  EXPECT_EQ(result, "-1||" + std::string(std::strerror(EACCES)) + "|a gone");
}

TEST(RemoveDirRecursive, AMountPointInsideIsEmptiedAndReportedByItsPath) {
  TempDir tmp;
  const std::string top = tmp / "top";
  mkdir_p((top + "/keep/mnt").c_str());
  mkdir_p((top + "/gone").c_str());
  write_file(top + "/gone/g", "g");
  // Declared after tmp, so it is destroyed before the scratch directory is.
  zel_test::Mount mounted(top + "/keep/mnt", "tmpfs", 0, "none");
  if (!mounted.ok()) GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
  write_file(top + "/keep/mnt/inside", "i");
  removal_failure failure;
  EXPECT_EQ(remove_dir_recursive(top.c_str(), &failure), -1);
  // The first failure is the one reported, not the parents that it kept.
  EXPECT_STREQ(failure.path, "keep/mnt");
  // The kernel refuses to remove a directory that something is mounted on with EBUSY.
  EXPECT_EQ(failure.error, EBUSY);
  EXPECT_FALSE(exists(top + "/keep/mnt/inside"));
  // The failure under keep does not end the walk: its sibling is still removed.
  EXPECT_FALSE(exists(top + "/gone"));
}

}  // namespace
