// The run-time mirror: which values name one, the URLs made from it, and
// that every kind of request goes there, or nowhere when the value is no
// valid URL.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <ctime>
#include <string>
#include <utime.h>
#include <vector>

#include "core.hpp"
#include "http_server.hpp"
#include "kestavor-zel.h"
#include "release_url.hpp"
#include "storage_root.hpp"
#include "test_install_support.hpp"
#include "temp_dir.hpp"
#include "testing.hpp"
#include "zip_builder.hpp"

using zel_test::exists;
using zel_test::read_file;
using zel_test::write_file;
using zel_test::ZipBuilder;

namespace {

// Sets KESTAVOR_ZEL_MIRROR for the owner's lifetime (null: unset), then
// restores what was there.
class MirrorVariable {
 public:
  explicit MirrorVariable(const char *value) {
    if (const char *old = std::getenv("KESTAVOR_ZEL_MIRROR")) saved_ = old, had_ = true;
    set(value);
  }
  ~MirrorVariable() { set(had_ ? saved_.c_str() : nullptr); }
  MirrorVariable(const MirrorVariable &) = delete;
  MirrorVariable &operator=(const MirrorVariable &) = delete;

  static void set(const char *value) {
    if (value) {
      setenv("KESTAVOR_ZEL_MIRROR", value, 1);
    } else {
      unsetenv("KESTAVOR_ZEL_MIRROR");
    }
  }

 private:
  std::string saved_;
  bool had_ = false;
};

const std::string k_long_path = "http://m.example/" + std::string(600, 'p');

TEST(ReleaseUrl, WhichValuesNameAMirror) {
  zel::testing::set_release_base_url("https://release.example");
  const struct {
    const char *value;  // null: unset
    const char *url;    // for "/index.json"; null: invalid
  } rows[] = {
      {nullptr, "https://release.example/dist/index.json"},
      {"", "https://release.example/dist/index.json"},
      {"https://nodejs.org/dist", "https://nodejs.org/dist/index.json"},
      {"https://mirror.example/node/", "https://mirror.example/node/index.json"},
      {"HTTP://Mirror.Example:8080/a/b", "HTTP://Mirror.Example:8080/a/b/index.json"},
      {"hTTpS://m.example", "hTTpS://m.example/index.json"},
      {"http://[::1]:80/node", "http://[::1]:80/node/index.json"},
      {"http://127.0.0.1:65535", "http://127.0.0.1:65535/index.json"},
      // One trailing "/" only is dropped.
      {"http://m.example//", "http://m.example//index.json"},
      {"ftp://x", nullptr},
      {"file:///x", nullptr},
      {"mirror.example/node", nullptr},
      {"//mirror.example/node", nullptr},
      {"http:/m.example", nullptr},
      {"http://", nullptr},
      {"http:///node", nullptr},
      {"http://a b", nullptr},
      {"http://m.example/\tnode", nullptr},
      {"http://m.example/node\n", nullptr},
      {" http://m.example", nullptr},
      {"http://m.example/\x7f", nullptr},
      {"http://user@m.example/node", nullptr},
      {"http://user:pw@m.example", nullptr},
      {"http://m.example/node?x=1", nullptr},
      {"http://m.example/node#top", nullptr},
      {"http://m.example:", nullptr},
      {"http://m.example:0", nullptr},
      {"http://m.example:65536", nullptr},
      {"http://m.example:80a", nullptr},
      {"http://:80/node", nullptr},
      {"http://[]/node", nullptr},
      {"http://[::1/node", nullptr},
      {k_long_path.c_str(), nullptr},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.value ? row.value : "(unset)");
    MirrorVariable mirror(row.value);
    zel::set_error("%s", "earlier failure");
    char url[512];
    EXPECT_EQ(zel::release_url(url, sizeof url, "/%s", "index.json"), row.url != nullptr);
    if (row.url) {
      EXPECT_STREQ(url, row.url);
      EXPECT_STREQ(zel_last_error(), "earlier failure");
    } else {
      EXPECT_EQ(zel_last_error(), "Invalid KESTAVOR_ZEL_MIRROR: " + std::string(row.value).substr(0, 200));
    }
  }
  zel::testing::set_release_base_url(nullptr);
}

TEST(ReleaseUrl, AMirrorsRequestUrlMustFitIn511Bytes) {
  const std::string rest = "/index.json";
  for (const std::size_t total : {511u, 512u}) {
    SCOPED_TRACE(total);
    const std::string base = "http://m.example/";
    const std::string value = base + std::string(total - base.size() - rest.size(), 'p');
    MirrorVariable mirror(value.c_str());
    char url[1024];
    EXPECT_EQ(zel::release_url(url, sizeof url, "%s", rest.c_str()), total == 511);
    if (total == 511) {
      EXPECT_EQ(url, value + rest);
    }
  }
}

// A server that answers under /mirrors/node only, and records every path
// asked for; the release server itself refuses every connection.
class MirrorTest : public zel_test::InstallTest {
 protected:
  void SetUp() override {
    InstallTest::SetUp();
    zel::testing::set_release_base_url(refusing_.url().c_str());
    const std::string archive = ZipBuilder().file("node-v20.11.1-win-x64/node.exe", "MZ").bytes();
    served_["/mirrors/node/index.json"] = k_index;
    served_["/mirrors/node/v20.11.1/node-v20.11.1-win-x64.zip"] = archive;
  }

  std::vector<std::string> paths() const { return requested(); }
  void stale_cache() {
    write_file(root("index_cache.json"), k_index);
    const std::time_t old = std::time(nullptr) - 7200;
    const utimbuf times{old, old};
    ASSERT_EQ(utime(root("index_cache.json").c_str(), &times), 0);
  }

  static constexpr const char *k_index = R"([{"version":"v20.11.1","date":"2024-02-13","lts":"Iron","npm":"10.2.4"}])";
  static constexpr const char *k_listing =
      R"([{"version":"v20.11.1","date":"2024-02-13","lts":"Iron","npm":"10.2.4"}])";

  zel_test::RefusingPort refusing_;
};

TEST_F(MirrorTest, EveryRequestGoesToTheMirror) {
  for (const char *suffix : {"", "/"}) {
    SCOPED_TRACE(suffix);
    zel_cleanup();
    zel_init(root(suffix[0] ? "slash" : "plain").c_str());
    const std::string value = server_.url() + "/mirrors/node" + suffix;
    MirrorVariable mirror(value.c_str());
    const std::size_t before = paths().size();
    EXPECT_STREQ(zel_list_remote_json(0), k_listing);
    ASSERT_EQ(zel_install("20.11.1", nullptr, nullptr), 0) << zel_last_error();
    EXPECT_TRUE(exists(zel::s_storage_dir + std::string("/versions/v20.11.1/node.exe")));
    const std::vector<std::string> all = paths();
    const std::vector<std::string> asked(all.begin() + static_cast<long>(before), all.end());
    EXPECT_EQ(asked, (std::vector<std::string>{"/mirrors/node/index.json", "/mirrors/node/v20.11.1/SHASUMS256.txt",
                                               "/mirrors/node/v20.11.1/node-v20.11.1-win-x64.zip"}));
  }
}

TEST_F(MirrorTest, AnInvalidMirrorRequestsNothing) {
  const std::string bad = server_.url() + "/mirrors/node?x";
  for (const char *value : {"ftp://x", bad.c_str()}) {
    SCOPED_TRACE(value);
    MirrorVariable mirror(value);
    const std::string message = std::string("Invalid KESTAVOR_ZEL_MIRROR: ") + value;

    // A listing falls back to a cache as after any failed download.
    std::remove(root("index_cache.json").c_str());
    EXPECT_STREQ(zel_list_remote_json(0), "[]");
    EXPECT_EQ(zel_last_error(), "Failed to open index cache: " + root("index_cache.json"));
    stale_cache();
    EXPECT_STREQ(zel_list_remote_json(0), k_listing);
    EXPECT_EQ(zel_last_error(), message);

    // An installation that needs the archive fails before asking for it.
    EXPECT_EQ(zel_install("20.11.1", nullptr, nullptr), -1);
    EXPECT_EQ(zel_last_error(), message);
    EXPECT_FALSE(exists(root("versions/v20.11.1")));
    EXPECT_TRUE(std::filesystem::is_empty(root("downloads")));

    // One kept is not unpacked unverified: its checksum list cannot be
    // asked for either. The archive stays for a valid setting.
    write_file(root("downloads/node-v20.11.1-win-x64.zip"), served_["/mirrors/node/v20.11.1/node-v20.11.1-win-x64.zip"]);
    zel::set_error("%s", "earlier failure");
    EXPECT_EQ(zel_install("20.11.1", nullptr, nullptr), -1);
    EXPECT_EQ(zel_last_error(), message);
    EXPECT_FALSE(exists(root("versions/v20.11.1")));
    EXPECT_TRUE(exists(root("downloads/node-v20.11.1-win-x64.zip")));
    std::filesystem::remove(root("downloads/node-v20.11.1-win-x64.zip"));
  }
  EXPECT_TRUE(paths().empty());
}

}  // namespace
