// Removal of installed versions: zel_uninstall.
#include <gtest/gtest.h>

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

// Drives zel_uninstall against a storage root on disk, with small version trees built by hand
// under versions/. The tests lay out entries, in some cases activate one through zel_use or
// point_current_at, call zel_uninstall and then compare the status, the message and what is left
// in the tree. The text behind zel_last_error outlives the call that set it, so the order of calls
// matters wherever a test reads it.
class UninstallTest : public StorageRootTest {
 protected:
  // A version directory with a small tree inside.
  void add_version(const std::string &name) {
    fs::create_directories(root("versions/" + name + "/node_modules/npm"));
    write_file(root("versions/" + name + "/node.exe"), "MZ");
    write_file(root("versions/" + name + "/node_modules/npm/package.json"), "{}");
  }
};

TEST_F(UninstallTest, RemovingTheActiveVersionRemovesTheLink) {
  add_version("v18.19.0");
  // Each spelling normalises to v20.11.1. The body builds the tree again on each pass because the
  // pass before has removed it.
  for (const char *text : {"v20.11.1", "20.11.1", "V20.11.1", " v20.11.1\n"}) {
    add_version("v20.11.1");
    write_file(root("downloads/node-v20.11.1-win-x64.zip"), "PK");
    // Fatal on failure, since without a link at current the check below that the link is gone
    // would prove nothing.
    ASSERT_EQ(zel_use("v20.11.1"), 0) << zel_last_error();
    EXPECT_EQ(zel_uninstall(text), 0) << text;
    EXPECT_FALSE(exists(root("versions/v20.11.1"))) << text;
    EXPECT_FALSE(exists(root("current"))) << text;
    // With no active version the result is an empty string rather than null, which EXPECT_STREQ
    // would tell apart.
    EXPECT_STREQ(zel_get_current_version(), "");
    EXPECT_TRUE(exists(root("downloads/node-v20.11.1-win-x64.zip")));
  }
  EXPECT_TRUE(exists(root("versions/v18.19.0/node.exe")));
  EXPECT_STREQ(zel_last_error(), "");
}

TEST_F(UninstallTest, RemovingAnotherVersionLeavesTheLinkAlone) {
  add_version("v18.19.0");
  add_version("v20.11.1");
  point_current_at(root("versions/v18.19.0"));
  EXPECT_EQ(zel_uninstall("20.11.1"), 0);
  EXPECT_FALSE(exists(root("versions/v20.11.1")));
  EXPECT_EQ(current_link(), root("versions/v18.19.0"));
}

TEST_F(UninstallTest, ADanglingActiveVersionLosesItsLinkAndFails) {
  // No directory is made for v16.20.2, so the link points at nothing. A return of -1 therefore
  // does not mean that nothing changed: the stale link is dropped even though the version is
  // reported as not installed.
  point_current_at(root("versions/v16.20.2"));
  EXPECT_EQ(zel_uninstall("v16.20.2"), -1);
  EXPECT_STREQ(zel_last_error(), "Version v16.20.2 is not installed");
  EXPECT_FALSE(exists(root("current")));
}

TEST_F(UninstallTest, VersionsThatAreNotInstalledChangeNothing) {
  add_version("v18.19.0");
  add_version("v20.11.1");
  // Lets versions/vx/../v20.11.1 resolve on disk; without vx that path would fail by itself and
  // the "x/../v20.11.1" row would prove nothing.
  add_version("vx");
  add_version("20.12.0");
  write_file(root("versions/v20.0.0"), "a regular file");
  struct Case {
    const char *text;
    const char *version;
  };
  const std::vector<Case> cases = {
      {"v99.0.0", "v99.0.0"},
      {"v20.0.0", "v20.0.0"},
      {"latest", "vlatest"},
      // Normalisation always gives a leading "v".
      {"20.12.0", "v20.12.0"},
      // A "/" never reaches the file system, although both paths lead to
      // the directory of v20.11.1.
      {"20.11.1/.", "v20.11.1/."},
      {"x/../v20.11.1", "vx/../v20.11.1"},
  };
  point_current_at(root("versions/v18.19.0"));
  for (const auto &c : cases) {
    EXPECT_EQ(zel_uninstall(c.text), -1) << c.text;
    // The message carries the normalised text, not the input. "latest" shows up as "vlatest", so
    // zel_uninstall treats it as a plain version and does not pick an installed one.
    EXPECT_EQ(zel_last_error(), std::string("Version ") + c.version + " is not installed");
  }
  EXPECT_EQ(current_link(), root("versions/v18.19.0"));
  for (const char *kept : {"v18.19.0", "v20.11.1", "vx", "20.12.0"}) {
    EXPECT_TRUE(exists(root("versions/") + kept + "/node.exe")) << kept;
  }
  EXPECT_TRUE(exists(root("versions/v20.0.0")));
}

TEST_F(UninstallTest, AnEmptyVersionIsRefused) {
  EXPECT_EQ(zel_uninstall(nullptr), -1);
  EXPECT_STREQ(zel_last_error(), "Version cannot be empty");
  zel_init(root_.c_str());
  EXPECT_EQ(zel_uninstall(""), -1);
  EXPECT_STREQ(zel_last_error(), "Version cannot be empty");
}

TEST_F(UninstallTest, ALinkedVersionEntryIsRemovedAsALink) {
  const std::string elsewhere = tmp_ / "elsewhere";
  fs::create_directories(elsewhere + "/lib");
  write_file(elsewhere + "/node.exe", "MZ");
  write_file(elsewhere + "/lib/kept", "kept");
  // The version entry is a symlink to a tree outside versions/. A removal that followed it would
  // delete node.exe and lib/kept, which the checks at the end expect to find.
  ASSERT_EQ(symlink(elsewhere.c_str(), root("versions/v20.11.1").c_str()), 0);
  ASSERT_EQ(zel_use("v20.11.1"), 0) << zel_last_error();
  EXPECT_EQ(zel_uninstall("v20.11.1"), 0);
  EXPECT_FALSE(exists(root("versions/v20.11.1")));
  EXPECT_FALSE(exists(root("current")));
  EXPECT_TRUE(exists(elsewhere + "/node.exe"));
  EXPECT_TRUE(exists(elsewhere + "/lib/kept"));
}

TEST_F(UninstallTest, ATreeThatCannotBeRemovedWholeFailsWithoutAMessage) {
  add_version("v20.11.1");
  fs::create_directories(root("versions/v20.11.1/locked"));
  write_file(root("versions/v20.11.1/locked/file"), "stays");
  const std::string result = in_unprivileged_child(tmp_.path(), [this] {
    // Mode 0555 takes away write permission on the directory, so the file inside cannot be
    // unlinked. The superuser is not bound by mode bits, hence the unprivileged child.
    if (chmod(root("versions/v20.11.1/locked").c_str(), 0555) != 0) return std::string("SKIP: chmod failed");
    zel_uninstall("");  // records a message the failure below must keep
    const int status = zel_uninstall("v20.11.1");
    std::string out = std::to_string(status) + "|" + zel_last_error();
    for (const char *path : {"versions/v20.11.1/locked/file", "versions/v20.11.1/node.exe"}) {
      out += std::string("|") + (exists(root(path)) ? "kept " : "gone ") + path;
    }
    return out;
  });
  if (result.rfind("SKIP", 0) == 0) GTEST_SKIP() << result;
  // Removal is not all or nothing: node.exe is gone while locked/file stays. The message is still
  // the one from the empty version, so this failure sets none of its own.
  EXPECT_EQ(result,
            "-1|Version cannot be empty|kept versions/v20.11.1/locked/file|gone versions/v20.11.1/node.exe");
}

}  // namespace
