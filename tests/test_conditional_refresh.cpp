// Conditional refresh of the release index: the server's entity tag kept
// on the cache as an extended attribute, sent back as If-None-Match once
// the cache is stale, and a 304 answer that renews the very same cache.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <ctime>
#include <mutex>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <utime.h>
#include <vector>

#include "core.hpp"
#include "http_server.hpp"
#include "kestavor-zel.h"
#include "storage_root.hpp"
#include "temp_dir.hpp"
#include "testing.hpp"

using zel_test::exists;
using zel_test::read_file;
using zel_test::write_file;

namespace {

// The tests read and plant the tag directly under this name, so it has to match the one the
// library uses.
constexpr char k_attribute[] = "user.kestavor-zel.etag";

// Each k_index text is what the server sends, and the k_listing text of the same number is what
// zel_list_remote_json must return for it.
const std::string k_index_1 = R"([{"version":"v20.11.1","date":"2024-02-13","lts":"Iron","npm":"10.2.4"}])";
const std::string k_listing_1 = R"([{"version":"v20.11.1","date":"2024-02-13","lts":"Iron","npm":"10.2.4"}])";
const std::string k_index_2 = R"([{"version":"v21.6.2","lts":false},{"version":"v20.11.1","lts":"Iron"}])";
const std::string k_listing_2 = R"([{"version":"v21.6.2","lts":false},{"version":"v20.11.1","lts":"Iron"}])";

// Runs a local server whose answer each test sets with serve(), and records the If-None-Match
// header of every index request. mutex_ guards the state that the request handler shares with the
// test body: the answer, its switches and the record. Tests usually list once to fill the cache,
// age it with make_stale(), list again and then compare the recorded headers.
class ConditionalRefreshTest : public zel_test::StorageRootTest {
 protected:
  void SetUp() override {
    StorageRootTest::SetUp();
    server_.routes().Get("/dist/index.json", [this](const httplib::Request &req, httplib::Response &res) {
      std::lock_guard<std::mutex> lock(mutex_);
      // Recorded before the answer is chosen, so requests answered with 304 are included.
      asked_with_.push_back(req.has_header("If-None-Match") ? req.get_header_value("If-None-Match") : "(none)");
      // A missing header reads as an empty string, so the check for a non-empty etag_ keeps a
      // plain request to an untagged index from matching.
      if (always_304_ || (honour_ && !etag_.empty() && req.get_header_value("If-None-Match") == etag_)) {
        res.status = 304;
        if (!etag_.empty()) res.set_header("ETag", etag_);
        return;
      }
      if (!etag_.empty()) res.set_header("ETag", etag_);
      res.set_content(body_, "application/json");
    });
    server_.start();
    zel::testing::set_release_base_url(server_.url().c_str());
  }
  void TearDown() override {
    // These overrides live outside the fixture and would otherwise carry over into the next test.
    zel::testing::set_release_base_url(nullptr);
    zel::testing::set_extended_attributes_unsupported(false);
    StorageRootTest::TearDown();
  }

  // Body, tag and switch change under one lock, so that no request sees the new body with the old
  // tag.
  void serve(const std::string &body, const std::string &etag, bool honour = true) {
    std::lock_guard<std::mutex> lock(mutex_);
    body_ = body;
    etag_ = etag;
    honour_ = honour;
  }
  // The If-None-Match of every request so far, "(none)" where there was none.
  std::vector<std::string> asked_with() {
    std::lock_guard<std::mutex> lock(mutex_);
    return asked_with_;
  }

  std::string cache() const { return root("index_cache.json"); }
  // The entity tag kept on the cache, "(none)" when there is none.
  std::string kept_tag() const {
    char buf[1024];
    const ssize_t n = getxattr(cache().c_str(), k_attribute, buf, sizeof buf);
    // Attribute values carry no closing NUL, so the string is built from the returned length. Any
    // failure, a missing cache included, reads as "(none)".
    return n < 0 ? "(none)" : std::string(buf, static_cast<std::size_t>(n));
  }
  void make_stale() {
    // Two hours back is well past the hour for which a cache counts as fresh.
    const std::time_t old = std::time(nullptr) - 7200;
    const utimbuf times{old, old};
    ASSERT_EQ(utime(cache().c_str(), &times), 0);
  }
  struct stat cache_stat() const {
    struct stat st {};
    EXPECT_EQ(stat(cache().c_str(), &st), 0);
    return st;
  }

  zel_test::HttpServer server_;
  std::mutex mutex_;
  std::string body_;
  std::string etag_;
  bool honour_ = true;
  bool always_304_ = false;
  std::vector<std::string> asked_with_;
};

// Goes through a strong tag, a weak one and an empty quoted one. Removing the cache at the start
// of each round makes its first request plain, so each round must record "(none)" and then the
// tag.
TEST_F(ConditionalRefreshTest, AnUnchangedIndexRenewsTheSameCache) {
  for (const std::string tag : {R"("abc-123")", R"(W/"weak:1")", R"("")"}) {
    SCOPED_TRACE(tag);
    std::remove(cache().c_str());
    serve(k_index_1, tag);
    const std::size_t asked_before = asked_with().size();
    ASSERT_EQ(zel_list_remote_json(0), k_listing_1);
    EXPECT_EQ(kept_tag(), tag);

    make_stale();
    const struct stat before = cache_stat();
    // A refresh that succeeds must leave an earlier error message as it was.
    zel::set_error("%s", "earlier failure");
    const std::time_t now = std::time(nullptr);
    const char *listing = zel_list_remote_json(0);
    EXPECT_EQ(listing, k_listing_1);
    EXPECT_EQ(listing, zel::s_remote_json_buf);
    EXPECT_STREQ(zel_last_error(), "earlier failure");
    const struct stat after = cache_stat();
    // The same inode shows that the file was renewed in place and not replaced by a renamed
    // download.
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_GE(after.st_mtime, now);
    EXPECT_EQ(read_file(cache()), k_index_1);
    EXPECT_EQ(kept_tag(), tag);
    EXPECT_EQ(zel_test::temporaries_in(root()), std::vector<std::string>{});
    const std::vector<std::string> asked = asked_with();
    // asked_with_ grows through all rounds, so only the part added since this round began is
    // compared.
    EXPECT_EQ(std::vector<std::string>(asked.begin() + static_cast<long>(asked_before), asked.end()),
              (std::vector<std::string>{"(none)", tag}));

    // Fresh again for an hour: the next call asks nothing.
    EXPECT_EQ(zel_list_remote_json(1), k_listing_1);
    // Still two requests in this round: the listing came from the renewed cache.
    EXPECT_EQ(asked_with().size(), asked_before + 2);
  }
}

TEST_F(ConditionalRefreshTest, AChangedIndexReplacesTheCacheAndItsTag) {
  serve(k_index_1, R"("one")");
  ASSERT_EQ(zel_list_remote_json(0), k_listing_1);
  make_stale();
  serve(k_index_2, R"("two")");
  EXPECT_EQ(zel_list_remote_json(0), k_listing_2);
  EXPECT_EQ(read_file(cache()), k_index_2);
  EXPECT_EQ(kept_tag(), R"("two")");

  // A new index without a tag leaves none behind: the next refresh is plain.
  make_stale();
  serve(k_index_1, "");
  EXPECT_EQ(zel_list_remote_json(0), k_listing_1);
  EXPECT_EQ(kept_tag(), "(none)");
  make_stale();
  EXPECT_EQ(zel_list_remote_json(0), k_listing_1);
  // The third request still sends the second tag, because the untagged index arrives only in its
  // answer. The fourth has no tag left to send.
  EXPECT_EQ(asked_with(), (std::vector<std::string>{"(none)", R"("one")", R"("two")", "(none)"}));
}

TEST_F(ConditionalRefreshTest, AServerThatIgnoresTheHeaderIsListedAsAfterAnyDownload) {
  // With honour off the server sends the full index even when the tag matches, so the cache goes
  // through an ordinary download and must end up fresh and tagged again.
  serve(k_index_1, R"("same")", false);
  ASSERT_EQ(zel_list_remote_json(0), k_listing_1);
  make_stale();
  const std::time_t now = std::time(nullptr);
  EXPECT_EQ(zel_list_remote_json(0), k_listing_1);
  EXPECT_GE(cache_stat().st_mtime, now);
  EXPECT_EQ(read_file(cache()), k_index_1);
  EXPECT_EQ(kept_tag(), R"("same")");
  EXPECT_EQ(asked_with(), (std::vector<std::string>{"(none)", R"("same")"}));
}

// A quoted tag of n bytes in all.
std::string quoted_tag(std::size_t n) {
  std::string tag(n, 'x');
  tag.front() = tag.back() = '"';
  return tag;
}

// The rows cover the length limit from both sides (256 bytes kept, 257 refused), missing or
// unpaired quotes, a lower-case weak prefix, and a space, a quote or non-ASCII bytes inside the
// quotes. A refused tag must not fail the listing; it only makes the next request plain.
TEST_F(ConditionalRefreshTest, OnlySafeTagsAreKeptOrSent) {
  const std::string longest = quoted_tag(256);
  const struct {
    std::string tag;
    bool kept;
  } rows[] = {
      {longest, true},
      {quoted_tag(257), false},
      {quoted_tag(300), false},
      {"abc", false},
      {"\"abc", false},
      {"W/abc", false},
      {"w/\"abc\"", false},
      {"\"a b\"", false},
      {"\"a\"b\"", false},
      {"\"caf\xC3\xA9\"", false},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.tag);
    std::remove(cache().c_str());
    serve(k_index_1, row.tag);
    ASSERT_EQ(zel_list_remote_json(0), k_listing_1);
    EXPECT_EQ(kept_tag(), row.kept ? row.tag : "(none)");
    make_stale();
    ASSERT_EQ(zel_list_remote_json(0), k_listing_1);
    EXPECT_EQ(asked_with().back(), row.kept ? row.tag : "(none)");
  }

  // A tag put on the cache by someone else is checked before it is sent:
  // a line break would end the header and begin another.
  for (const std::string &planted : {std::string("\"a\r\nX-Injected: 1\""), std::string("\"a\rb\""), std::string(300, 'x'),
                                    std::string("\"a\0b\"", 5)}) {
    // The size is passed explicitly, so the planted value with a NUL inside is stored whole. The
    // server still offers the last refused tag from the rows above, so each refresh leaves the
    // cache untagged and the planted value is the only candidate for the next request.
    ASSERT_EQ(setxattr(cache().c_str(), k_attribute, planted.data(), planted.size(), 0), 0);
    make_stale();
    ASSERT_EQ(zel_list_remote_json(0), k_listing_1);
    EXPECT_EQ(asked_with().back(), "(none)");
  }
}

// A refresh whose rename failed leaves its temporary file, tag and all; the
// next download into it, untagged, must not carry that tag over.
TEST_F(ConditionalRefreshTest, ATagNeverOutlivesItsBytes) {
  const std::string tmp = root("index_cache.tmp");
  write_file(tmp, k_index_1);
  const std::string old_tag = R"("old")";
  // Sets up the leftover by hand: the temporary file with the old bytes and the old tag.
  ASSERT_EQ(setxattr(tmp.c_str(), k_attribute, old_tag.data(), old_tag.size(), 0), 0);
  serve(k_index_2, "");
  EXPECT_EQ(zel_list_remote_json(0), k_listing_2);
  EXPECT_EQ(kept_tag(), "(none)");
}

TEST_F(ConditionalRefreshTest, WithoutExtendedAttributesNoRequestIsConditional) {
  zel::testing::set_extended_attributes_unsupported(true);
  serve(k_index_1, R"("abc")");
  ASSERT_EQ(zel_list_remote_json(0), k_listing_1);
  // kept_tag() asks the file system directly, so this shows that the library wrote no attribute,
  // not merely that it ignored one.
  EXPECT_EQ(kept_tag(), "(none)");
  make_stale();
  EXPECT_EQ(zel_list_remote_json(0), k_listing_1);
  EXPECT_EQ(asked_with(), (std::vector<std::string>{"(none)", "(none)"}));
}

// The same on a real file system without user extended attributes: a ramfs,
// where mounting is allowed.
TEST_F(ConditionalRefreshTest, OnARamfsNoRequestIsConditional) {
  const std::string mnt = tmp_ / "ramfs";
  std::filesystem::create_directory(mnt);
  if (mount("none", mnt.c_str(), "ramfs", 0, "mode=0755") != 0) {
    GTEST_SKIP() << "mounting a ramfs failed: " << std::strerror(errno);
  }
  // Unmounts on every way out of the test, a failed ASSERT included, and before the fixture
  // removes the scratch directory that holds the mount point. MNT_DETACH works even while files on
  // the mount are open.
  struct Unmount {
    std::string dir;
    ~Unmount() { umount2(dir.c_str(), MNT_DETACH); }
  } unmount{mnt};
  // Moves the library to a root on the ramfs. The fixture's root_ still names the old one, so
  // cache(), kept_tag() and make_stale() do not apply here and the path is spelled out.
  zel_cleanup();
  zel_init((mnt + "/root").c_str());
  const std::string on_ramfs = mnt + "/root/index_cache.json";
  serve(k_index_1, R"("abc")");
  ASSERT_EQ(zel_list_remote_json(0), k_listing_1);
  char buf[64];
  EXPECT_LT(getxattr(on_ramfs.c_str(), k_attribute, buf, sizeof buf), 0);
  const std::time_t old = std::time(nullptr) - 7200;
  const utimbuf times{old, old};
  ASSERT_EQ(utime(on_ramfs.c_str(), &times), 0);
  EXPECT_EQ(zel_list_remote_json(0), k_listing_1);
  EXPECT_EQ(asked_with(), (std::vector<std::string>{"(none)", "(none)"}));
  // Ends the library's use of the ramfs before unmount goes out of scope.
  zel_cleanup();
}

TEST_F(ConditionalRefreshTest, A304ToAPlainRequestFailsAsAnyOtherStatus) {
  // The server answers 304 to every request, asked or not.
  write_file(cache(), k_index_2);
  // The cache was written directly and so has no tag, which makes the coming request a plain one.
  make_stale();
  serve(k_index_1, R"("abc")");
  {
    std::lock_guard<std::mutex> lock(mutex_);
    always_304_ = true;
  }
  // The second listing can only come from the stale cache, as the server's body is the first
  // index. The failed refresh falls back on it and still reports the error.
  EXPECT_EQ(zel_list_remote_json(0), k_listing_2);
  EXPECT_STREQ(zel_last_error(), "HTTP response code: 304");
  // The cache must keep its old time, two hours back, so that the next call tries the server
  // again.
  EXPECT_LT(cache_stat().st_mtime, std::time(nullptr) - 3600);
}

}  // namespace
