// Storage root selection, the last-error text and the library's lifecycle.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <pwd.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "core.hpp"
#include "fs.hpp"
#include "kestavor-zel.h"
#include "temp_dir.hpp"

using namespace zel;
using zel_test::exists;
using zel_test::is_dir;
using zel_test::TempDir;
using zel_test::write_file;

namespace {

// Sets or unsets HOME for one test and restores it afterwards.
class HomeOverride {
 public:
  // A null value removes HOME, while "" leaves it set but empty; the library tells the two apart.
  // The old value is copied because setenv may invalidate the pointer from getenv.
  explicit HomeOverride(const char *value) {
    if (const char *old = std::getenv("HOME")) old_ = old;
    if (value) setenv("HOME", value, 1);
    else unsetenv("HOME");
  }
  ~HomeOverride() {
    // A variable that was absent is removed again, since restoring it as "" would send later tests
    // to a different default root.
    if (old_) setenv("HOME", old_->c_str(), 1);
    else unsetenv("HOME");
  }

 private:
  std::optional<std::string> old_;
};

// Removes a default root that a test made outside its scratch directory,
// unless it was there before.
class CreatedRoot {
 public:
  // Must be constructed before zel_init, or existed_ would record the directory the test has just
  // made. The check reads the member root_, which is initialised first; the parameter has been
  // moved from by then.
  explicit CreatedRoot(std::string root) : root_(std::move(root)), existed_(exists(root_)) {}
  ~CreatedRoot() {
    if (!existed_) {
      // Children go first because rmdir refuses a directory that still has entries. For the same
      // reason, a root that gained other files is left standing.
      rmdir((root_ + "/versions").c_str());
      rmdir((root_ + "/downloads").c_str());
      rmdir(root_.c_str());
    }
  }

 private:
  std::string root_;
  bool existed_;
};

// The library's state is process-wide, so cleanup runs on both sides of a test. s_storage_dir
// keeps its old text through it and says nothing until the next initialisation.
class Lifecycle : public ::testing::Test {
 protected:
  void SetUp() override { zel_cleanup(); }
  void TearDown() override { zel_cleanup(); }
  TempDir tmp_;
};

TEST_F(Lifecycle, LastErrorStartsEmptyAndIsNeverNull) {
  ASSERT_NE(zel_last_error(), nullptr);
  EXPECT_STREQ(zel_last_error(), "");
}

TEST_F(Lifecycle, DefaultRootFollowsHome) {
  HomeOverride home(tmp_.path().c_str());
  // The cast gives both list elements one type, as nullptr and "" alone would not deduce. The
  // second round also initialises over existing directories.
  for (const char *root : {static_cast<const char *>(nullptr), ""}) {
    EXPECT_EQ(zel_init(root), 0);
    EXPECT_EQ(std::string(s_storage_dir), tmp_.path() + "/.kestavor-zel");
    EXPECT_TRUE(is_dir(tmp_ / ".kestavor-zel/versions"));
    EXPECT_TRUE(is_dir(tmp_ / ".kestavor-zel/downloads"));
  }
}

TEST_F(Lifecycle, EmptyHomeCountsAsSet) {
  HomeOverride home("");
  CreatedRoot made("/.kestavor-zel");
  // Creating a directory under / usually needs privileges, so success is not required here, just
  // the recorded root.
  zel_init(nullptr);
  EXPECT_STREQ(s_storage_dir, "/.kestavor-zel");
}

TEST_F(Lifecycle, UnsetHomeFallsBackToThePasswordDatabase) {
  const passwd *pw = getpwuid(getuid());
  if (!pw || !pw->pw_dir) GTEST_SKIP() << "no password-database entry for this user";
  // Copied into a string, because the passwd entry lives in static storage that a later lookup may
  // overwrite.
  std::string expected = std::string(pw->pw_dir) + "/.kestavor-zel";
  HomeOverride home(nullptr);
  CreatedRoot made(expected);
  zel_init(nullptr);
  EXPECT_EQ(std::string(s_storage_dir), expected);
}

TEST_F(Lifecycle, ExplicitRootIsUsedAsGivenAndCutAt511Bytes) {
  std::string root = tmp_ / "r/";
  zel_init(root.c_str());
  EXPECT_EQ(std::string(s_storage_dir), root);
  EXPECT_TRUE(is_dir(root + "versions"));

  // Grows by 51 bytes per round and is then trimmed to 600; the short components stay within the
  // usual 255-byte limit for a name.
  std::string long_root = tmp_.path();
  while (long_root.size() < 600) long_root += "/" + std::string(50, 'x');
  long_root.resize(600);
  zel_init(long_root.c_str());
  EXPECT_EQ(std::string(s_storage_dir), long_root.substr(0, 511));
  EXPECT_TRUE(is_dir(long_root.substr(0, 511) + "/versions"));
}

TEST_F(Lifecycle, RootThatCannotBeCreatedStillInitialises) {
  write_file(tmp_ / "file", "not a directory");
  // A regular file as the parent makes directory creation fail even for the superuser.
  std::string root = tmp_ / "file/root";
  EXPECT_EQ(zel_init(root.c_str()), 0);
  EXPECT_EQ(s_initialized, 1);
  EXPECT_EQ(std::string(s_storage_dir), root);
  EXPECT_FALSE(exists(root));
}

TEST_F(Lifecycle, LastErrorIsKeptUntilInitOrCleanupAndCutAt2047Bytes) {
  zel_init(tmp_.path().c_str());
  set_error("Failed to extract: %s", "/some/path");
  EXPECT_STREQ(zel_last_error(), "Failed to extract: /some/path");
  // A successful call leaves the text in place.
  EXPECT_EQ(zel_semver_compare("1", "2"), -1);
  EXPECT_STREQ(zel_last_error(), "Failed to extract: /some/path");
  zel_init(tmp_.path().c_str());
  EXPECT_STREQ(zel_last_error(), "");

  set_error("%s", std::string(3000, 'e').c_str());
  EXPECT_EQ(std::string(zel_last_error()), std::string(2047, 'e'));
  zel_cleanup();
  EXPECT_STREQ(zel_last_error(), "");
}

TEST_F(Lifecycle, CleanupEmptiesResultsAndIsHarmlessTwice) {
  zel_init(tmp_.path().c_str());
  s_remote_json_buf = static_cast<char *>(std::malloc(8));
  s_installed_json_buf = static_cast<char *>(std::malloc(8));
  std::snprintf(s_current_ver_buf, sizeof s_current_ver_buf, "v1");
  std::snprintf(s_detect_buf, sizeof s_detect_buf, "v2");
  zel_cleanup();
  EXPECT_EQ(s_remote_json_buf, nullptr);
  EXPECT_EQ(s_installed_json_buf, nullptr);
  EXPECT_STREQ(s_current_ver_buf, "");
  EXPECT_STREQ(s_detect_buf, "");
  EXPECT_EQ(s_initialized, 0);
  // The root stays recorded, but is not used again.
  EXPECT_EQ(std::string(s_storage_dir), tmp_.path());
  zel_cleanup();
  EXPECT_EQ(s_initialized, 0);
}

TEST_F(Lifecycle, LazyInitialisationAfterCleanupChoosesTheDefaultRoot) {
  HomeOverride home(tmp_.path().c_str());
  std::string given = tmp_ / "given";
  zel_init(given.c_str());
  zel_cleanup();
  // s_storage_dir still holds the given root here, so the change to the default shows that the
  // lazy step chooses anew.
  ensure_initialized();
  EXPECT_EQ(s_initialized, 1);
  EXPECT_EQ(std::string(s_storage_dir), tmp_.path() + "/.kestavor-zel");
  // Once initialised, the lazy step changes nothing.
  zel_init(given.c_str());
  ensure_initialized();
  EXPECT_EQ(std::string(s_storage_dir), given);
}

TEST(Boundary, ExceptionsBecomeTheFailureResult) {
  // A lambda that just throws would deduce void, hence the written return types. The thrown int
  // covers exceptions not derived from std::exception.
  EXPECT_EQ(guarded(-1, []() -> int { throw std::bad_alloc(); }), -1);
  EXPECT_STREQ(guarded<const char *>(k_empty_listing, []() -> const char * { throw 1; }), "[]");
  EXPECT_EQ(guarded(-1, [] { return 0; }), 0);
}

}  // namespace
