// Removal of installed versions: zel_uninstall.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "child_process.hpp"
#include "kestavor-zel.h"
#include "mount.hpp"
#include "privileges.hpp"
#include "storage_root.hpp"
#include "temp_dir.hpp"
#include "testing.hpp"

namespace fs = std::filesystem;
using zel_test::exists;
using zel_test::in_unprivileged_child;
using zel_test::StorageRootTest;
using zel_test::write_file;

namespace {

// The versions here are made by hand under the storage root of the base fixture, so nothing is
// installed or downloaded; the tests then call zel_uninstall and look at the directory tree, the
// current link and the last error.
class UninstallTest : public StorageRootTest {
 protected:
  // A version directory with a small tree inside.
  void add_version(const std::string &name) {
    // Parents are made as needed and an existing directory is no error, so a test may add the same
    // version again after removing it.
    fs::create_directories(root("versions/" + name + "/node_modules/npm"));
    write_file(root("versions/" + name + "/node.exe"), "MZ");
    write_file(root("versions/" + name + "/node_modules/npm/package.json"), "{}");
  }
};

TEST_F(UninstallTest, RemovingTheActiveVersionRemovesTheLink) {
  add_version("v18.19.0");
  // Without the v, with a capital V or with white space around it, the text must lead to the same
  // v20.11.1. Each round rebuilds the version, since the round before removed it.
  for (const char *text : {"v20.11.1", "20.11.1", "V20.11.1", " v20.11.1\n"}) {
    add_version("v20.11.1");
    write_file(root("downloads/node-v20.11.1-win-x64.zip"), "PK");
    ASSERT_EQ(zel_use("v20.11.1"), 0) << zel_last_error();
    EXPECT_EQ(zel_uninstall(text), 0) << text;
    EXPECT_FALSE(exists(root("versions/v20.11.1"))) << text;
    EXPECT_FALSE(exists(root("current"))) << text;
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
  // No directory v16.20.2 was added, so the link points at nothing. The call fails, yet it still
  // clears the link.
  point_current_at(root("versions/v16.20.2"));
  EXPECT_EQ(zel_uninstall("v16.20.2"), -1);
  EXPECT_STREQ(zel_last_error(), "Version v16.20.2 is not installed");
  EXPECT_FALSE(exists(root("current")));
}

TEST_F(UninstallTest, VersionsThatAreNotInstalledChangeNothing) {
  add_version("v18.19.0");
  add_version("v20.11.1");
  // Makes versions/vx/../v20.11.1 a path that resolves: without this directory the lookup for
  // "x/../v20.11.1" would fail by itself and the case would prove nothing.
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
  // The version entry is a link to a tree outside the storage root. Removal must unlink the entry
  // itself; following it would delete files that do not belong to the version.
  ASSERT_EQ(symlink(elsewhere.c_str(), root("versions/v20.11.1").c_str()), 0);
  ASSERT_EQ(zel_use("v20.11.1"), 0) << zel_last_error();
  EXPECT_EQ(zel_uninstall("v20.11.1"), 0);
  EXPECT_FALSE(exists(root("versions/v20.11.1")));
  EXPECT_FALSE(exists(root("current")));
  EXPECT_TRUE(exists(elsewhere + "/node.exe"));
  EXPECT_TRUE(exists(elsewhere + "/lib/kept"));
}

TEST_F(UninstallTest, ASocketThatPassesTheInstalledTestIsNoTreeAndStays) {
  const std::string path = root("versions/v20.0.1");
  const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The path must fit sun_path with its terminating NUL, which the copy below includes by size() +
  // 1.
  ASSERT_LT(path.size(), sizeof address.sun_path);
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  ASSERT_EQ(bind(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address), 0) << std::strerror(errno);
  // Closing the descriptor leaves the socket's entry in the file system, so a path that is neither
  // directory nor link remains.
  close(fd);
  EXPECT_EQ(zel_uninstall("v20.0.1"), -1);
  EXPECT_EQ(zel_last_error(), "Failed to remove " + path + ": " + std::strerror(ENOTDIR));
  EXPECT_TRUE(exists(path));
  EXPECT_TRUE(zel_test::temporaries_in(root("versions")).empty());
}

TEST_F(UninstallTest, ReadOnlyDirectoriesOfTheOwnerAreRemoved) {
  // As an archive's modes and a global package leave them: the version
  // itself, a directory of it and one below without the owner's write bit,
  // and one the owner can neither read nor enter.
  add_version("v20.11.1");
  add_version("v18.19.0");
  fs::create_directories(root("versions/v20.11.1/lib/node_modules/pkg/bin"));
  write_file(root("versions/v20.11.1/lib/node_modules/pkg/bin/tool"), "#!/bin/sh\n");
  fs::create_directories(root("versions/v20.11.1/include/closed"));
  write_file(root("versions/v20.11.1/include/closed/node.h"), "");
  // Deleting an entry needs write and search permission on its parent directory, so mode 0555 on
  // bin blocks the removal of bin/tool until the owner's write bit is back. The empty name gives
  // the version directory itself.
  for (const auto &[dir, mode] : std::vector<std::pair<const char *, mode_t>>{
           {"lib/node_modules/pkg/bin", 0555}, {"lib/node_modules/pkg", 0555}, {"include/closed", 0000},
           {"include", 0500}, {"", 0555}}) {
    chmod(root(std::string("versions/v20.11.1/") + dir).c_str(), mode);
  }
  // Mode bits do not hold root back, so the removal runs in an unprivileged child. It hands its
  // findings back as one string with | between the fields, which the parent compares.
  const std::string result = in_unprivileged_child(tmp_.path(), [this] {
    const int status = zel_uninstall("v20.11.1");
    return std::to_string(status) + "|" + zel_last_error() + "|" + zel_list_installed_json() + "|" +
           (exists(root("versions/v20.11.1")) ? "kept" : "gone") + "|" +
           std::to_string(zel_test::temporaries_in(root("versions")).size());
  });
  if (result.rfind("SKIP", 0) == 0) GTEST_SKIP() << result;
  EXPECT_EQ(result, "0||[{\"version\":\"v18.19.0\",\"current\":false,\"path\":\"" + root("versions/v18.19.0") +
                        "\"}]|gone|0");
}

TEST_F(UninstallTest, AVersionThatCannotBeRenamedAsideStaysWholeAndSaysWhy) {
  add_version("v20.11.1");
  // Renaming needs write permission on versions, which 0555 takes away, while the version's own
  // directories stay writable. A removal that emptied the tree before renaming it would therefore
  // be seen as touched.
  chmod(root("versions").c_str(), 0555);
  const std::string result = in_unprivileged_child(tmp_.path(), [this] {
    zel_uninstall("");  // a message the failure below must replace
    const int status = zel_uninstall("v20.11.1");
    return std::to_string(status) + "|" + zel_last_error() + "|" +
           (exists(root("versions/v20.11.1/node_modules/npm/package.json")) ? "whole" : "touched");
  });
  // Comes before GTEST_SKIP, which leaves the test at once, so the directory is writable again
  // either way.
  chmod(root("versions").c_str(), 0755);
  if (result.rfind("SKIP", 0) == 0) GTEST_SKIP() << result;
  EXPECT_EQ(result, "-1|Failed to remove " + root("versions/v20.11.1") + ": " + std::strerror(EACCES) + "|whole");
}

TEST_F(UninstallTest, AnEntryThatCannotBeRemovedIsNamedAndTheVersionIsGoneAnyway) {
  add_version("v20.11.1");
  fs::create_directories(root("versions/v20.11.1/lib/mnt"));
  // A mount point cannot be removed while mounted: rmdir gives EBUSY even to root. Its parent can
  // still be renamed, which is why the version disappears although one entry of it stays.
  zel_test::Mount mounted(root("versions/v20.11.1/lib/mnt"), "tmpfs", 0, "none");
  if (!mounted.ok()) GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
  ASSERT_EQ(zel_uninstall(""), -1);
  EXPECT_EQ(zel_uninstall("v20.11.1"), -1);
  // The entry is named by its path under the version, not by the temporary name it has by then.
  EXPECT_EQ(zel_last_error(), "Failed to remove " + root("versions/v20.11.1/lib/mnt") + ": " + std::strerror(EBUSY));
  EXPECT_STREQ(zel_list_installed_json(), "[]");
  EXPECT_FALSE(exists(root("versions/v20.11.1")));
}

// Stops a removal after a number of entries, until the test kills it.
struct StopAfter {
  // Hook calls left until the stop. It must start at 1 or more, as the count is lowered before it
  // is compared with 0: with 10, nine calls return and the tenth stops.
  int entries;
  const zel_test::Pipe *reached;
  static void hook(void *self) {
    auto *s = static_cast<StopAfter *>(self);
    if (--s->entries != 0) return;
    // Sent before pausing, since the test blocks in receive() until this arrives.
    s->reached->send();
    pause();
  }
};

TEST_F(UninstallTest, AKilledRemovalLeavesNoVersionBehindAndTheNextOneFinishesIt) {
  add_version("v18.19.0");
  add_version("v20.11.1");
  for (int i = 0; i < 50; ++i) write_file(root("versions/v20.11.1/node_modules/npm/f" + std::to_string(i)), "x");
  zel_test::Pipe reached;
  StopAfter stop{10, &reached};
  // The hook is set inside the child, so the zel_uninstall call that the test itself makes later
  // runs without stopping.
  zel_test::Child child([&] {
    zel::testing::set_removal_hook(StopAfter::hook, &stop);
    return zel_uninstall("v20.11.1") == 0 ? 0 : 1;
  });
  ASSERT_TRUE(reached.receive());
  // Midway: the version is gone and its rest lies under a temporary name.
  EXPECT_FALSE(exists(root("versions/v20.11.1")));
  EXPECT_EQ(zel_test::temporaries_in(root("versions")).size(), 1u);
  EXPECT_EQ(zel_list_installed_json(), "[{\"version\":\"v18.19.0\",\"current\":false,\"path\":\"" +
                                           root("versions/v18.19.0") + "\"}]");
  // A negative signal number means the child died by that signal rather than by returning, so no
  // cleanup of its own ran.
  EXPECT_EQ(child.kill(), -SIGKILL);
  const std::vector<std::string> left = zel_test::temporaries_in(root("versions"));
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].rfind(".zel-remove-", 0), 0u) << left[0];
  // The next removal, of any version, takes the dead one's rest away.
  EXPECT_EQ(zel_uninstall("v20.11.1"), -1);
  EXPECT_STREQ(zel_last_error(), "Version v20.11.1 is not installed");
  EXPECT_TRUE(zel_test::temporaries_in(root("versions")).empty());
  EXPECT_TRUE(exists(root("versions/v18.19.0/node.exe")));
}

}  // namespace
