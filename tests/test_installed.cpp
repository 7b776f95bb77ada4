// The active version and the installed listing, and one run through listing,
// activation and removal.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "core.hpp"
#include "install_work.hpp"
#include "json.hpp"
#include "kestavor-zel.h"
#include "storage_root.hpp"
#include "temp_dir.hpp"

namespace fs = std::filesystem;
using zel_test::StorageRootTest;
using zel_test::write_file;

namespace {

// Each test lays out version directories, links and plain files under the fixture's storage root,
// then checks what the library makes of them, down to the exact JSON bytes. The directories are
// empty, because a listed version is judged by its name and file type and not by its contents. The
// active version comes from the text of the link named current, which the listing compares with
// each name. Several tests also compare addresses, since results live in buffers the library holds
// between calls.
class InstalledTest : public StorageRootTest {
 protected:
  void add_version(const std::string &name) { fs::create_directories(root("versions/" + name)); }
  // The listing's element for one version, as the library writes it.
  std::string element(const std::string &name, bool current) const {
    // Name and path go in unescaped, so this helper suits names that JSON leaves as they are; the
    // escaping test spells out its own text.
    return R"({"version":")" + name + R"(","current":)" + (current ? "true" : "false") + R"(,"path":")" +
           root("versions/" + name) + R"("})";
  }
  // The "version" members of a listing, in order; fails on text that is not
  // a JSON array of objects.
  static std::vector<std::string> listed_versions(const char *listing) {
    std::vector<std::string> names;
    zel::json::padded_text text(listing, std::strlen(listing));
    zel::json::document doc;
    simdjson::dom::array elements;
    // ADD_FAILURE is used because the ASSERT macros need a function that returns void. The test
    // goes on with whatever names were collected so far.
    if (!doc.parse(text, text.size()) || doc.root().get_array().get(elements) != simdjson::SUCCESS) {
      ADD_FAILURE() << "not an array: " << listing;
      return names;
    }
    for (simdjson::dom::element value : elements) {
      simdjson::dom::object object;
      const char *name = nullptr;
      // The order matters: object is filled by the first test before string_member reads it, and a
      // missing member leaves name null.
      if (value.get_object().get(object) != simdjson::SUCCESS || !(name = zel::json::string_member(object, "version"))) {
        ADD_FAILURE() << "not a listing: " << listing;
        return names;
      }
      // Copies the text, so the result does not depend on doc or text, which end with this
      // function.
      names.emplace_back(name);
    }
    return names;
  }
};

TEST_F(InstalledTest, ListingBytesNewestFirstWithTheActiveOneMarked) {
  add_version("v18.19.0");
  add_version("v20.11.1");
  point_current_at(root("versions/v20.11.1"));
  const char *listing = zel_list_installed_json();
  EXPECT_EQ(listing, "[" + element("v20.11.1", true) + "," + element("v18.19.0", false) + "]");
  // Both sides are pointers here, so this compares addresses: the caller gets the library's own
  // buffer, not a copy.
  EXPECT_EQ(listing, zel::s_installed_json_buf);
  EXPECT_STREQ(zel_get_current_version(), "v20.11.1");
}

TEST_F(InstalledTest, ListingOrderIsTheVersionOrderNotTheTextOrder) {
  for (const char *name : {"foo", "v1.2.3-RC", "v20.9.0", "v1.2.3-alpha.10", "v18.19.0", "v-1.0.0", "v21.0.0-rc.1",
                           "v1.2.3", "v20.11.1", "v1.2.3-alpha.9"}) {
    add_version(name);
  }
  // Numbers decide first, so v20.11.1 precedes v20.9.0 although its text sorts lower. A release
  // precedes its pre-releases, and those compare as text: alpha.9 comes before alpha.10, and RC
  // comes last because 'R' is below 'a'. Names without a usable version go to the end.
  const std::vector<std::string> expected = {"v21.0.0-rc.1", "v20.11.1",        "v20.9.0",   "v18.19.0", "v1.2.3",
                                             "v1.2.3-alpha.9", "v1.2.3-alpha.10", "v1.2.3-RC", "foo",      "v-1.0.0"};
  EXPECT_EQ(listed_versions(zel_list_installed_json()), expected);
}

TEST_F(InstalledTest, WhatCountsAsAnInstalledVersion) {
  const std::string elsewhere = tmp_ / "elsewhere";
  fs::create_directories(elsewhere + "/v19.0.0");
  add_version(".staging");
  add_version("v20.11.1");
  write_file(root("versions/v17.0.0"), "a regular file");
  ASSERT_EQ(symlink((elsewhere + "/v19.0.0").c_str(), root("versions/v19.0.0").c_str()), 0);
  ASSERT_EQ(symlink((elsewhere + "/gone").c_str(), root("versions/v16.0.0").c_str()), 0);
  // This link resolves, but to the regular file made above, so following a link is not enough: its
  // target must be a directory.
  ASSERT_EQ(symlink(root("versions/v17.0.0").c_str(), root("versions/v15.0.0").c_str()), 0);
  // The link is listed under its own path; files, dangling links and links
  // to files are not listed.
  EXPECT_EQ(zel_list_installed_json(),
            "[" + element("v20.11.1", false) + "," + element("v19.0.0", false) + "," + element(".staging", false) + "]");
}

TEST_F(InstalledTest, TheLibrarysTemporaryNamesAreNotListed) {
  // Staging and a removal in R/versions, as live processes leave them, and
  // any other name beginning with ".zel-".
  char staging[256];
  char removal[256];
  ASSERT_TRUE(zel::format_work_name(staging, sizeof staging, zel::work_kind::unpack, zel::current_owner(), 1,
                                    "node-v21.0.0-win-x64"));
  ASSERT_TRUE(zel::format_work_name(removal, sizeof removal, zel::work_kind::remove, zel::current_owner(), 2,
                                    "v22.0.0"));
  // The casts give the braced list one element type; a char array beside a string literal would
  // not deduce.
  for (const char *name : {static_cast<const char *>(staging), static_cast<const char *>(removal), ".zel-"}) {
    add_version(name);
  }
  // Names that only resemble them still count.
  for (const char *name : {".zel", "zel-v1.0.0", "..zel-v2.0.0", ".ZEL-v3.0.0"}) add_version(name);
  add_version("v20.11.1");
  std::vector<std::string> listed = listed_versions(zel_list_installed_json());
  ASSERT_FALSE(listed.empty());
  // Checked before the sort below, which replaces newest-first order with byte order: '.' < 'v' <
  // 'z', and 'Z' before 'z'.
  EXPECT_EQ(listed.front(), "v20.11.1");
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(listed, (std::vector<std::string>{"..zel-v2.0.0", ".ZEL-v3.0.0", ".zel", "v20.11.1", "zel-v1.0.0"}));
  // The keywords select the newest installed version, never work.
  ASSERT_EQ(zel_use("latest"), 0) << zel_last_error();
  EXPECT_STREQ(zel_get_current_version(), "v20.11.1");
}

TEST_F(InstalledTest, NothingInstalledIsAnEmptyArrayHeldByTheLibrary) {
  write_file(root("versions/v20.11.1"), "not a directory");
  EXPECT_STREQ(zel_list_installed_json(), "[]");
  EXPECT_NE(zel::s_installed_json_buf, nullptr);
  fs::remove_all(root("versions"));
  const char *listing = zel_list_installed_json();
  EXPECT_STREQ(listing, "[]");
  // An address comparison: a successful empty listing is held in the buffer, while the constant is
  // what a failed listing returns. The text "[]" alone cannot tell the two apart.
  EXPECT_NE(listing, zel::k_empty_listing);
  EXPECT_EQ(listing, zel::s_installed_json_buf);
}

TEST_F(InstalledTest, AtMost256VersionsAreListed) {
  for (int i = 0; i < 300; ++i) add_version("v1." + std::to_string(i) + ".0");
  const std::vector<std::string> names = listed_versions(zel_list_installed_json());
  ASSERT_EQ(names.size(), 256u);
  for (std::size_t i = 1; i < names.size(); ++i) {
    // A result of 1 means the left name is strictly newer, so this rules out duplicates as well as
    // wrong order.
    EXPECT_EQ(zel_semver_compare(names[i - 1].c_str(), names[i].c_str()), 1) << names[i - 1] << " " << names[i];
  }
}

TEST_F(InstalledTest, ALongNameIsCutToSixtyThreeBytesButItsPathIsWhole) {
  const std::string name = "v1.0.0-" + std::string(63, 'x');  // 70 bytes
  // Keeps the 7 bytes of "v1.0.0-" and 56 of the 63 x's.
  const std::string cut = name.substr(0, 63);
  add_version(name);
  const std::string path = root("versions/" + name);
  // The active version is read whole (up to 255 bytes), so it does not equal
  // the cut name ...
  point_current_at(path);
  EXPECT_EQ(zel_list_installed_json(), R"([{"version":")" + cut + R"(","current":false,"path":")" + path + R"("}])");
  EXPECT_EQ(zel_get_current_version(), name);
  // ... and a link naming the cut form marks it.
  point_current_at(root("versions/" + cut));
  EXPECT_EQ(zel_list_installed_json(), R"([{"version":")" + cut + R"(","current":true,"path":")" + path + R"("}])");
}

TEST_F(InstalledTest, NamesAreEscapedAsJsonRequires) {
  struct Case {
    std::string name;
    std::string written;
  };
  const std::vector<Case> cases = {
      {"v1.0.0-\xc3\xa9", "v1.0.0-\xc3\xa9"},  // valid UTF-8 stays as it is
      {"v1.0.0-\"q\\", "v1.0.0-\\\"q\\\\"},
      {"v1.0.0-\x01\t", "v1.0.0-\\u0001\\t"},
  };
  for (const auto &c : cases) {
    add_version(c.name);
    // Just the prefix: the name is appended in its escaped form, because the path member needs the
    // same escaping as the version.
    const std::string path = root("versions/");
    EXPECT_EQ(zel_list_installed_json(),
              R"([{"version":")" + c.written + R"(","current":false,"path":")" + path + c.written + R"("}])")
        << c.name;
    // Leaves the next case as the sole version, which the one-element listing above relies on.
    fs::remove(root("versions/" + c.name));
  }
}

TEST_F(InstalledTest, ANameThatIsNotUtf8FailsTheWholeListing) {
  add_version("v20.11.1");
  // Makes the library hold a buffer first; otherwise the null check below would pass without
  // showing that anything was released.
  ASSERT_STRNE(zel_list_installed_json(), "[]");
  add_version("v1.0.0-\xff");
  // The failed listing has released the earlier one and holds nothing.
  EXPECT_EQ(zel_list_installed_json(), zel::k_empty_listing);
  EXPECT_EQ(zel::s_installed_json_buf, nullptr);
  EXPECT_STREQ(zel_last_error(), "");
}

TEST_F(InstalledTest, ActiveVersionIsTheLastComponentOfTheLinkText) {
  struct Case {
    const char *what;
    std::string target;  // empty: no link
    std::string expected;
  };
  const std::string outside = tmp_ / "outside/v20.11.1";
  // In the long link text, "dir/" and the 1019 a's fill exactly 1023 bytes, so "/v20" is not read.
  // The last component is then the run of a's, cut to 255 bytes.
  const std::vector<Case> cases = {
      {"no link", "", ""},
      {"dangling", root("versions/v16.20.2"), "v16.20.2"},
      {"relative, no separator", "v20.11.1", "v20.11.1"},
      {"ends in a separator", root("versions/v20.11.1/"), ""},
      {"outside the root", outside, "v20.11.1"},
      {"long last component", "a/" + std::string(300, 'b'), std::string(255, 'b')},
      // Only 1023 bytes of the link text are read.
      {"long link text", "dir/" + std::string(1019, 'a') + "/v20", std::string(255, 'a')},
  };
  add_version("v20.11.1");
  for (const auto &c : cases) {
    std::error_code ec;
    // symlink() fails if the name exists, so the preceding case's link has to go first.
    fs::remove(root("current"), ec);
    if (!c.target.empty()) {
      ASSERT_EQ(symlink(c.target.c_str(), root("current").c_str()), 0) << c.what;
    }
    // One side is a std::string, so this compares text; the next check compares addresses.
    EXPECT_EQ(zel_get_current_version(), c.expected) << c.what;
    EXPECT_EQ(zel_get_current_version(), zel::s_current_ver_buf) << c.what;
  }
  // Only the link's text counts: a directory elsewhere with the same last
  // component marks the installed version.
  point_current_at(outside);
  EXPECT_EQ(zel_list_installed_json(), "[" + element("v20.11.1", true) + "]");
}

TEST_F(InstalledTest, CurrentThatIsNotALinkMeansNoActiveVersion) {
  add_version("v20.11.1");
  // The file holds the same text a link would, which shows that a file's contents are not taken
  // for a target.
  write_file(root("current"), root("versions/v20.11.1"));
  EXPECT_STREQ(zel_get_current_version(), "");
  EXPECT_EQ(zel_list_installed_json(), "[" + element("v20.11.1", false) + "]");
  // The file must go first, since a directory cannot be created over it.
  fs::remove(root("current"));
  fs::create_directory(root("current"));
  EXPECT_STREQ(zel_get_current_version(), "");
}

TEST_F(InstalledTest, ListActivateLatestUninstallAndListAgain) {
  add_version("v18.19.0");
  add_version("v20.11.1");
  add_version("v20.9.0");
  EXPECT_EQ(zel_list_installed_json(),
            "[" + element("v20.11.1", false) + "," + element("v20.9.0", false) + "," + element("v18.19.0", false) + "]");
  ASSERT_EQ(zel_use("latest"), 0) << zel_last_error();
  EXPECT_EQ(zel_list_installed_json(),
            "[" + element("v20.11.1", true) + "," + element("v20.9.0", false) + "," + element("v18.19.0", false) + "]");
  ASSERT_EQ(zel_uninstall("20.11.1"), 0) << zel_last_error();
  EXPECT_EQ(zel_list_installed_json(), "[" + element("v20.9.0", false) + "," + element("v18.19.0", false) + "]");
  // Removing the active version takes its link along, and no remaining version is activated in its
  // place.
  EXPECT_STREQ(zel_get_current_version(), "");
  EXPECT_FALSE(zel_test::exists(root("current")));
  EXPECT_STREQ(zel_last_error(), "");
}

}  // namespace
