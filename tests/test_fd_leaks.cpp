// Every entry point closes what it opened, on its failure paths above all:
// the library lives in someone else's process, where a descriptor lost per
// failed call adds up. Each case arranges one row of a failure table, makes
// the failing call (checking that it failed the way its table says, so the
// intended path is the one measured) and counts the open descriptors around it.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "fd_count.hpp"
#include "http_server.hpp"
#include "kestavor-zel.h"
#include "storage_root.hpp"
#include "temp_dir.hpp"

namespace fs = std::filesystem;
using zel_test::leaves_no_fd;
using zel_test::write_file;

namespace {

class FdLeakTest;

struct Case {
  const char *name;
  std::function<void(FdLeakTest &)> arrange;  // runs before the server starts
  std::function<void(FdLeakTest &)> call;     // the failing call, with its result checked
};

class FdLeakTest : public zel_test::StorageRootTest, public ::testing::WithParamInterface<Case> {
 public:
  using StorageRootTest::root;
  zel_test::HttpServer server;
  std::string project = tmp_ / "project";
};

void expect_error(const std::string &expected) { EXPECT_EQ(zel_last_error(), expected); }

void not_utf8_version(FdLeakTest &t) { fs::create_directories(t.root("versions/v1\xff")); }

const Case k_installed_cases[] = {
    {"UseNotInstalled", {},
     [](FdLeakTest &t) {
       EXPECT_EQ(zel_use("9.9.9"), -1);
       expect_error("Node version v9.9.9 is not installed at " + t.root("versions/v9.9.9"));
     }},
    {"UseLatestWithNothingInstalled", {},
     [](FdLeakTest &t) {
       EXPECT_EQ(zel_use("latest"), -1);
       expect_error("Node version  is not installed at " + t.root("versions/"));
     }},
    {"UseLatestWhenTheListingFails", not_utf8_version,
     [](FdLeakTest &) { EXPECT_EQ(zel_use("lts"), -1); }},
    {"UseWithADirectoryAtCurrent",
     [](FdLeakTest &t) {
       fs::create_directories(t.root("versions/v1.0.0"));
       fs::create_directories(t.root("current/inside"));
     },
     [](FdLeakTest &) {
       EXPECT_EQ(zel_use("1.0.0"), -1);
       EXPECT_EQ(std::string(zel_last_error()).rfind("symlink failed: ", 0), 0u) << zel_last_error();
     }},
    {"ListingWithANameThatIsNotUtf8", not_utf8_version,
     [](FdLeakTest &) { EXPECT_STREQ(zel_list_installed_json(), "[]"); }},
    {"ListingWithoutAVersionsDirectory", [](FdLeakTest &t) { fs::remove_all(t.root("versions")); },
     [](FdLeakTest &) { EXPECT_STREQ(zel_list_installed_json(), "[]"); }},
    {"UninstallNotInstalled", {},
     [](FdLeakTest &) {
       EXPECT_EQ(zel_uninstall("9.9.9"), -1);
       expect_error("Version v9.9.9 is not installed");
     }},
    {"UninstallTheDanglingActiveVersion",
     [](FdLeakTest &t) {
       fs::create_symlink(t.root("versions/v2.0.0"), t.root("current"));
     },
     [](FdLeakTest &t) {
       EXPECT_EQ(zel_uninstall("2.0.0"), -1);
       EXPECT_FALSE(zel_test::exists(t.root("current")));
     }},
    {"UninstallADeepTree",
     [](FdLeakTest &t) {
       std::string deep = t.root("versions/v3.0.0");
       for (int i = 0; i < 40; ++i) deep += "/d";
       fs::create_directories(deep);
       write_file(deep + "/f", "x");
     },
     [](FdLeakTest &t) {
       EXPECT_EQ(zel_uninstall("3.0.0"), 0);
       EXPECT_FALSE(zel_test::exists(t.root("versions/v3.0.0")));
     }},
};

const Case k_detect_cases[] = {
    {"PackageJsonNotJson", [](FdLeakTest &t) {
       fs::create_directories(t.project);
       write_file(t.project + "/package.json", "{\"engines\":{\"node\":\"20\"},}");
     },
     [](FdLeakTest &t) { EXPECT_STREQ(zel_detect_version_from_dir(t.project.c_str()), ""); }},
    {"PackageJsonTooLarge", [](FdLeakTest &t) {
       fs::create_directories(t.project);
       write_file(t.project + "/package.json", std::string(1048576, ' '));
     },
     [](FdLeakTest &t) { EXPECT_STREQ(zel_detect_version_from_dir(t.project.c_str()), ""); }},
    {"SourcesThatAreDirectories", [](FdLeakTest &t) {
       for (const char *name : {".zelrc", ".node-version", "package.json"}) fs::create_directories(t.project + "/" + name);
     },
     [](FdLeakTest &t) { EXPECT_STREQ(zel_detect_version_from_dir(t.project.c_str()), ""); }},
    {"BlankVersionFilesAndNoEngines", [](FdLeakTest &t) {
       fs::create_directories(t.project);
       write_file(t.project + "/.zelrc", " \r\n20\n");
       write_file(t.project + "/.node-version", "");
       write_file(t.project + "/package.json", "{\"engines\":{\"npm\":\"10\"}}");
     },
     [](FdLeakTest &t) { EXPECT_STREQ(zel_detect_version_from_dir(t.project.c_str()), ""); }},
};

TEST_P(FdLeakTest, FailingCallLeavesNoDescriptorOpen) {
  const Case &c = GetParam();
  if (c.arrange) c.arrange(*this);
  server.start();
  EXPECT_TRUE(leaves_no_fd([&] { c.call(*this); }));
}

std::string case_name(const ::testing::TestParamInfo<Case> &info) { return info.param.name; }

INSTANTIATE_TEST_SUITE_P(Installed, FdLeakTest, ::testing::ValuesIn(k_installed_cases), case_name);
INSTANTIATE_TEST_SUITE_P(Detect, FdLeakTest, ::testing::ValuesIn(k_detect_cases), case_name);

}  // namespace
