// Activation: zel_use and zel_ensure_user_path.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "kestavor-zel.h"
#include "privileges.hpp"
#include "storage_root.hpp"
#include "temp_dir.hpp"

namespace fs = std::filesystem;
using zel_test::exists;
using zel_test::in_unprivileged_child;
using zel_test::StorageRootTest;
using zel_test::write_file;

namespace {

// Exercises zel_use, which makes current in the storage root a symlink to a directory under
// versions/, and zel_ensure_user_path. Many tests first point current at a known version, call
// zel_use and read the link back, so that both a switch and an untouched link can be seen.
// Failures are checked through the -1 status and the full text of zel_last_error. The last test
// works without the fixture: it redirects HOME and calls zel_cleanup between stages so that the
// library initialises itself again.
class UseTest : public StorageRootTest {
 protected:
  // An empty directory is enough, as zel_use succeeds here without a node.exe inside.
  void add_version(const std::string &name) { fs::create_directories(root("versions/" + name)); }
  // Entries of R whose names begin with "." (temporary link names).
  std::vector<std::string> hidden_entries() const {
    std::vector<std::string> names;
    // directory_iterator skips "." and "..", so a name found here is a real leftover.
    for (const auto &entry : fs::directory_iterator(root())) {
      if (entry.path().filename().string()[0] == '.') names.push_back(entry.path().filename());
    }
    return names;
  }
};

TEST_F(UseTest, VersionTextsNameTheCanonicalDirectory) {
  add_version("v18.19.0");
  add_version("v20.11.1");
  for (const char *text : {"v20.11.1", "20.11.1", "V20.11.1", "  v20.11.1\t\n"}) {
    // Moves the link away before each spelling. Otherwise it would already name v20.11.1 after the
    // first pass, and the later spellings could do nothing and still pass.
    point_current_at(root("versions/v18.19.0"));
    EXPECT_EQ(zel_use(text), 0) << text << ": " << zel_last_error();
    EXPECT_EQ(current_link(), root("versions/v20.11.1")) << text;
    EXPECT_STREQ(zel_get_current_version(), "v20.11.1") << text;
  }
  EXPECT_TRUE(hidden_entries().empty());
}

TEST_F(UseTest, KeywordsSelectTheNewestInstalledVersion) {
  add_version("v18.19.0");
  add_version("v20.11.1");
  // Both words give the same answer here: the highest version present, v20.11.1 over v18.19.0.
  for (const char *keyword : {"latest", "lts"}) {
    point_current_at(root("versions/v18.19.0"));
    EXPECT_EQ(zel_use(keyword), 0) << keyword << ": " << zel_last_error();
    EXPECT_EQ(current_link(), root("versions/v20.11.1")) << keyword;
  }
  // The listed name is used as it stands, so only a keyword reaches a
  // directory without the leading "v".
  add_version("21.0.0");
  EXPECT_EQ(zel_use("latest"), 0) << zel_last_error();
  EXPECT_EQ(current_link(), root("versions/21.0.0"));
  EXPECT_EQ(zel_use("21.0.0"), -1);
  EXPECT_EQ(zel_last_error(), "Node version v21.0.0 is not installed at " + root("versions/v21.0.0"));
  // Keywords are case-sensitive.
  EXPECT_EQ(zel_use("Latest"), -1);
  EXPECT_EQ(zel_last_error(), "Node version vLatest is not installed at " + root("versions/vLatest"));
  EXPECT_EQ(zel_use("LTS"), -1);
  EXPECT_EQ(zel_last_error(), "Node version vLTS is not installed at " + root("versions/vLTS"));
}

TEST_F(UseTest, AKeywordWithNothingInstalledLeavesTheLinkAlone) {
  point_current_at(root("versions/v16.20.2"));
  for (const char *keyword : {"latest", "lts"}) {
    EXPECT_EQ(zel_use(keyword), -1);
    // With nothing to choose from, the version text stays empty. That is why the message has two
    // spaces in a row and a path that ends in "versions/".
    EXPECT_EQ(zel_last_error(), "Node version  is not installed at " + root("versions/"));
    EXPECT_EQ(current_link(), root("versions/v16.20.2"));
  }
}

TEST_F(UseTest, VersionsThatAreNotInstalledLeaveTheLinkAlone) {
  add_version("v18.19.0");
  add_version("v20.11.1");
  // Makes versions/vx/../v20.11.1 a path that resolves, so the refusal of "x/../v20.11.1" cannot
  // be put down to a missing directory.
  add_version("vx");
  write_file(root("versions/v20.0.0"), "a regular file");
  struct Case {
    const char *text;
    const char *resolved;
  };
  const std::vector<Case> cases = {
      {"v99.0.0", "v99.0.0"},
      {"20.0.0", "v20.0.0"},
      // A "/" never reaches the file system, although both paths lead to
      // the directory of v20.11.1.
      {"20.11.1/.", "v20.11.1/."},
      {"x/../v20.11.1", "vx/../v20.11.1"},
  };
  for (const auto &c : cases) {
    // Set again for each case, so a link changed by one row cannot blur the result of the next.
    point_current_at(root("versions/v18.19.0"));
    EXPECT_EQ(zel_use(c.text), -1) << c.text;
    EXPECT_EQ(zel_last_error(),
              std::string("Node version ") + c.resolved + " is not installed at " + root("versions/") + c.resolved);
    EXPECT_EQ(current_link(), root("versions/v18.19.0")) << c.text;
  }
}

TEST_F(UseTest, AnEmptyVersionIsRefused) {
  point_current_at(root("versions/v18.19.0"));
  EXPECT_EQ(zel_use(nullptr), -1);
  EXPECT_STREQ(zel_last_error(), "Version parameter cannot be empty");
  zel_init(root_.c_str());
  EXPECT_EQ(zel_use(""), -1);
  EXPECT_STREQ(zel_last_error(), "Version parameter cannot be empty");
  EXPECT_EQ(current_link(), root("versions/v18.19.0"));
}

TEST_F(UseTest, ADirectoryAtCurrentIsNotReplaced) {
  add_version("v20.11.1");
  // The empty directory matters as much as the filled one: a plain rmdir could clear it away, and
  // the test shows that zel_use does not do so.
  for (bool with_content : {false, true}) {
    fs::create_directory(root("current"));
    if (with_content) write_file(root("current/file"), "kept");
    EXPECT_EQ(zel_use("v20.11.1"), -1);
    EXPECT_EQ(zel_last_error(),
              "symlink failed: File exists (" + root("versions/v20.11.1") + " -> " + root("current") + ")");
    // symlink_status does not follow links, so a link to a version directory would not pass for a
    // directory here.
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(root("current"))));
    EXPECT_EQ(with_content, exists(root("current/file")));
    EXPECT_TRUE(hidden_entries().empty());
    fs::remove_all(root("current"));
  }
}

TEST_F(UseTest, AnyOtherEntryAtCurrentIsReplaced) {
  add_version("v20.11.1");
  write_file(root("current"), "a regular file");
  EXPECT_EQ(zel_use("v20.11.1"), 0) << zel_last_error();
  EXPECT_EQ(current_link(), root("versions/v20.11.1"));
  // Activating the active version makes a new link.
  struct stat before;
  struct stat after;
  // lstat describes the link itself. stat would follow it and give the inode of the version
  // directory both times.
  ASSERT_EQ(lstat(root("current").c_str(), &before), 0);
  EXPECT_EQ(zel_use("v20.11.1"), 0) << zel_last_error();
  ASSERT_EQ(lstat(root("current").c_str(), &after), 0);
  // A freed inode number may be handed out again, so this check counts on the new link being made
  // while the old one still exists.
  EXPECT_NE(before.st_ino, after.st_ino);
  EXPECT_EQ(current_link(), root("versions/v20.11.1"));
  EXPECT_TRUE(hidden_entries().empty());
}

TEST_F(UseTest, ALinkedVersionEntryIsActivatedUnderItsOwnPath) {
  const std::string elsewhere = tmp_ / "elsewhere";
  fs::create_directories(elsewhere);
  ASSERT_EQ(symlink(elsewhere.c_str(), root("versions/v20.11.1").c_str()), 0);
  EXPECT_EQ(zel_use("v20.11.1"), 0) << zel_last_error();
  // The link names the entry under versions/, not the directory behind it, so the version name can
  // still be read from the path.
  EXPECT_EQ(current_link(), root("versions/v20.11.1"));
}

TEST_F(UseTest, ARelativeRootMakesARelativeLink) {
  // The working directory belongs to the whole process, so it is saved here and put back at the
  // end for the tests that follow.
  const fs::path cwd = fs::current_path();
  fs::current_path(tmp_.path());
  zel_init("rel");
  fs::create_directories("rel/versions/v20.11.1");
  EXPECT_EQ(zel_use("20.11.1"), 0) << zel_last_error();
  // read_symlink returns the stored text unresolved, which shows that the root is joined in as
  // given and not made absolute.
  EXPECT_EQ(fs::read_symlink("rel/current"), "rel/versions/v20.11.1");
  EXPECT_STREQ(zel_get_current_version(), "v20.11.1");
  fs::current_path(cwd);
}

TEST_F(UseTest, AFailedLinkCreationKeepsThePreviousVersionActive) {
  add_version("v18.19.0");
  add_version("v20.11.1");
  point_current_at(root("versions/v18.19.0"));
  const std::string result = in_unprivileged_child(tmp_.path(), [this] {
    // Without write permission on the root, no entry can be created or replaced in it, so current
    // must still name v18.19.0 afterwards. This needs a child without privileges, since mode bits
    // do not hold back the superuser.
    if (chmod(root().c_str(), 0555) != 0) return std::string("SKIP: chmod failed");
    if (zel_use("v20.11.1") != -1) return std::string("zel_use succeeded");
    return std::string(zel_last_error()) + "|" + current_link();
  });
  if (result.rfind("SKIP", 0) == 0) GTEST_SKIP() << result;
  EXPECT_EQ(result, "symlink failed: Permission denied (" + root("versions/v20.11.1") + " -> " + root("current") + ")|" +
                        root("versions/v18.19.0"));
}

TEST(UseLazyInit, EnsureUserPathInitialisesTheDefaultRootAndChangesNothing) {
  zel_test::TempDir home;
  const char *old_home = std::getenv("HOME");
  // Copied at once, because a later setenv may invalidate the pointer that getenv returned.
  const std::string saved_home = old_home ? old_home : "";
  const char *old_path = std::getenv("PATH");
  const std::string saved_path = old_path ? old_path : "";
  setenv("HOME", home.path().c_str(), 1);
  // Drops the state left by earlier tests, so the next call has to initialise again and picks its
  // root from the new HOME.
  zel_cleanup();
  EXPECT_EQ(zel_ensure_user_path(), 0);
  const std::string root = home / ".kestavor-zel";
  EXPECT_TRUE(fs::is_directory(root + "/versions"));
  EXPECT_TRUE(fs::is_directory(root + "/downloads"));
  EXPECT_FALSE(exists(root + "/current"));
  EXPECT_EQ(std::getenv("PATH") ? std::getenv("PATH") : "", saved_path);
  // zel_use initialises the same way.
  zel_cleanup();
  EXPECT_EQ(zel_use("v1.0.0"), -1);
  EXPECT_EQ(zel_last_error(), "Node version v1.0.0 is not installed at " + root + "/versions/v1.0.0");
  // Keeps the library from holding on to a root inside the temporary home, which goes away when
  // the test ends.
  zel_cleanup();
  if (old_home) {
    setenv("HOME", saved_home.c_str(), 1);
  } else {
    // An unset HOME is not the same as an empty one, so it is removed rather than set to "".
    unsetenv("HOME");
  }
}

}  // namespace
