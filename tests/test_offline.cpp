// KESTAVOR_ZEL_OFFLINE=1: listings from the cache whatever its age, "[]"
// without one; installations from kept archives only, each checked against
// the record it was kept with; and not one request made.
#include <gtest/gtest.h>
#include <sys/xattr.h>
#include <utime.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>

#include "scoped_env.hpp"
#include "sha256_hex.hpp"
#include "sums.hpp"
#include "test_install_support.hpp"

using namespace zel_test;

namespace {

const std::string k_archive = ZipBuilder().file(std::string(k_top) + "node.exe", "MZ").bytes();
constexpr char k_index[] = R"([{"version":"v20.11.1","date":"2024-02-13","lts":"Iron","npm":"10.2.4"}])";

class OfflineTest : public InstallTest {
 protected:
  void SetUp() override {
    InstallTest::SetUp();
    serve_archive(k_archive);
    served_["/dist/v20.11.1/SHASUMS256.txt"] = sha256_hex(k_archive) + "  node-v20.11.1-win-x64.zip\n";
    served_["/dist/index.json"] = k_index;
  }
  // The installed version's verification record.
  std::string record() const {
    char value[256];
    const ssize_t n = getxattr(version_dir().c_str(), zel::k_verified_attribute, value, sizeof value);
    return n > 0 ? std::string(value, static_cast<std::size_t>(n)) : std::string();
  }
};

TEST_F(OfflineTest, ListingsComeFromTheCacheWhateverItsAge) {
  {
    ScopedEnv offline("KESTAVOR_ZEL_OFFLINE", "1");
    EXPECT_STREQ(zel_list_remote_json(0), "[]");
    write_file(root("index_cache.json"), k_index);
    const std::time_t old = std::time(nullptr) - 30 * 86400;
    const utimbuf times{old, old};
    ASSERT_EQ(utime(root("index_cache.json").c_str(), &times), 0);
    EXPECT_STREQ(zel_list_remote_json(1), k_index);
    EXPECT_EQ(requests_, 0);
  }
  // Online, the same cache is refreshed.
  EXPECT_STREQ(zel_list_remote_json(0), k_index);
  EXPECT_EQ(requests_, 1);
}

TEST_F(OfflineTest, InstallationsUseKeptArchivesCheckedAgainstTheirRecords) {
  ASSERT_EQ(zel_install(k_version, nullptr, nullptr), 0) << zel_last_error();
  const std::string downloaded = record();
  ASSERT_EQ(downloaded, zel::verification_texts::k_no_signature);
  const int online_requests = requests_;
  ScopedEnv offline("KESTAVOR_ZEL_OFFLINE", "1");

  // The kept archive, checked against its record.
  std::filesystem::remove_all(version_dir());
  ASSERT_EQ(zel_install(k_version, nullptr, nullptr), 0) << zel_last_error();
  EXPECT_EQ(record(), downloaded + ", checked when downloaded");
  EXPECT_EQ(read_file(version_dir() + "/node.exe"), "MZ");

  // Its bytes no longer match: it is deleted, and nothing is installed.
  std::filesystem::remove_all(version_dir());
  std::string spoiled = k_archive;
  spoiled[spoiled.size() / 2] ^= 1;
  {
    // Rewritten in place, so that the record stays with the file.
    FILE *f = std::fopen(archive_path().c_str(), "r+b");
    ASSERT_NE(f, nullptr);
    std::fwrite(spoiled.data(), 1, spoiled.size(), f);
    std::fclose(f);
  }
  EXPECT_EQ(zel_install(k_version, nullptr, nullptr), -1);
  EXPECT_EQ(zel_last_error(), "Checksum mismatch for " + archive_path() + ": expected " + sha256_hex(k_archive) +
                                  ", got " + sha256_hex(spoiled));
  EXPECT_FALSE(exists(archive_path()));
  EXPECT_FALSE(exists(version_dir()));

  // No kept archive at all.
  EXPECT_EQ(zel_install(k_version, nullptr, nullptr), -1);
  EXPECT_STREQ(zel_last_error(), "No kept archive for v20.11.1 (offline)");

  // One kept without a record is installed unverified, as without a list;
  // unless a signature is required.
  write_file(archive_path(), k_archive);
  {
    ScopedEnv required("KESTAVOR_ZEL_REQUIRE_SIGNATURE", "1");
    EXPECT_EQ(zel_install(k_version, nullptr, nullptr), -1);
    EXPECT_EQ(zel_last_error(), "No signature for " + server_.url() + "/dist/v20.11.1/SHASUMS256.txt");
  }
  ASSERT_EQ(zel_install(k_version, nullptr, nullptr), 0) << zel_last_error();
  EXPECT_EQ(record(), zel::verification_texts::k_no_list);
  EXPECT_EQ(requests_, online_requests);
}

TEST_F(OfflineTest, TheListDecidesWhenItCanBeHad) {
  ASSERT_EQ(zel_install(k_version, nullptr, nullptr), 0) << zel_last_error();
  std::filesystem::remove_all(version_dir());
  // A list that no longer names the kept archive's bytes refuses it, whatever
  // its record says.
  served_["/dist/v20.11.1/SHASUMS256.txt"] = std::string(64, 'a') + "  node-v20.11.1-win-x64.zip\n";
  EXPECT_EQ(zel_install(k_version, nullptr, nullptr), -1);
  EXPECT_EQ(zel_last_error(), "Checksum mismatch for " + archive_path() + ": expected " + std::string(64, 'a') +
                                  ", got " + sha256_hex(k_archive));
  // Without a list, the record checks it.
  write_file(archive_path(), k_archive);
  served_.erase("/dist/v20.11.1/SHASUMS256.txt");
  ASSERT_EQ(zel_install(k_version, nullptr, nullptr), 0) << zel_last_error();
  EXPECT_EQ(record(), zel::verification_texts::k_no_list);
}

}  // namespace
