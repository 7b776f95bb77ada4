// The run-time mirror: which values name one, the URLs made from it, and
// that every kind of request goes there, or nowhere when the value is no
// valid URL.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utime.h>
#include <vector>

#include "core.hpp"
#include "http_server.hpp"
#include "kestavor-zel.h"
#include "download.hpp"
#include "release_url.hpp"
#include "retry_waits.hpp"
#include "sha256_hex.hpp"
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
  // The old value is read before set() overwrites it, and copied because the pointer getenv
  // returns may no longer hold after setenv.
  explicit MirrorVariable(const char *value) {
    if (const char *old = std::getenv("KESTAVOR_ZEL_MIRROR")) saved_ = old, had_ = true;
    set(value);
  }
  // had_ keeps unset apart from set but empty: an empty old value is put back as "", not removed.
  ~MirrorVariable() { set(had_ ? saved_.c_str() : nullptr); }
  // A copy would restore the variable a second time, at its own end of life.
  MirrorVariable(const MirrorVariable &) = delete;
  MirrorVariable &operator=(const MirrorVariable &) = delete;

  // Static, so that a test can change the variable while an owner is alive; the owner still
  // restores the value from before its construction.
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

// 17 + 600 = 617 bytes: too long for a request URL, and longer than the 200 bytes of a value that
// the error message repeats.
const std::string k_long_path = "http://m.example/" + std::string(600, 'p');

TEST(ReleaseUrl, WhichValuesNameAMirror) {
  zel::testing::set_release_base_url("https://release.example");
  // m0 to m8, nine addresses with one space between them, each of a valid form, so only their
  // number can make the list invalid. At 9 * 17 + 8 = 161 bytes the message still repeats the
  // value whole.
  const std::string nine = [] {
    std::string v = "http://m0.example";
    for (int i = 1; i < 9; ++i) v += " http://m" + std::to_string(i) + ".example";
    return v;
  }();
  const struct {
    const char *value;  // null: unset
    const char *url;    // for "/index.json"; null: invalid
    const char *named = nullptr;  // the mirror the message names; null: the value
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
      // Several mirrors: the first one's URL; an invalid one anywhere fails.
      {"http://a.example http://b.example/node/", "http://a.example/index.json"},
      {"http://a b", nullptr, "b"},
      {"http://a.example ftp://b.example", nullptr, "ftp://b.example"},
      {"http://a.example  http://b.example", nullptr},
      {"http://a.example ", nullptr},
      {nine.c_str(), nullptr},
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
    // Made anew for each row, so the variable is back to its earlier state before the next row
    // sets it.
    MirrorVariable mirror(row.value);
    // A marker: a valid value must leave the last error alone, an invalid one must replace it.
    zel::set_error("%s", "earlier failure");
    char url[512];
    EXPECT_EQ(zel::release_url(url, sizeof url, "/%s", "index.json"), row.url != nullptr);
    if (row.url) {
      EXPECT_STREQ(url, row.url);
      EXPECT_STREQ(zel_last_error(), "earlier failure");
    } else {
      // The unset row never gets here, as it has a URL, so row.value is not null. Of the 617-byte
      // path only the first 200 bytes are expected.
      EXPECT_EQ(zel_last_error(),
                "Invalid KESTAVOR_ZEL_MIRROR: " + std::string(row.named ? row.named : row.value).substr(0, 200));
    }
  }
  zel::testing::set_release_base_url(nullptr);
}

TEST(ReleaseUrl, AMirrorsRequestUrlMustFitIn511Bytes) {
  const std::string rest = "/index.json";
  // 511 bytes and the terminating null fill 512 exactly; one byte more must be refused.
  for (const std::size_t total : {511u, 512u}) {
    SCOPED_TRACE(total);
    const std::string base = "http://m.example/";
    // The padding makes up the total: 511 - 17 - 11 = 483 letters, or 484 for 512. The value does
    // not end in "/", so nothing is dropped from it and the URL is exactly value + rest.
    const std::string value = base + std::string(total - base.size() - rest.size(), 'p');
    MirrorVariable mirror(value.c_str());
    // Larger than either URL, so that the refusal at 512 comes from the limit on a request's URL
    // and not from the room given here.
    char url[1024];
    EXPECT_EQ(zel::release_url(url, sizeof url, "%s", rest.c_str()), total == 511);
    if (total == 511) {
      EXPECT_EQ(url, value + rest);
    }
  }
}

TEST(ReleaseUrl, EveryMirrorGetsTheSameRest) {
  MirrorVariable mirror("http://a.example https://b.example:8443/node/ http://[::1]/x");
  zel::release_urls urls;
  // Asserted, as the entries read below are filled in only on success.
  ASSERT_TRUE(zel::release_url_list(&urls, "/%s/%s", "v1.0.0", "SHASUMS256.txt"));
  ASSERT_EQ(urls.count, 3u);
  EXPECT_STREQ(urls.list[0], "http://a.example/v1.0.0/SHASUMS256.txt");
  EXPECT_STREQ(urls.list[1], "https://b.example:8443/node/v1.0.0/SHASUMS256.txt");
  EXPECT_STREQ(urls.list[2], "http://[::1]/x/v1.0.0/SHASUMS256.txt");
  // The same urls is used again: the second call must bring the count down from 3 to 1, not add to
  // the list. The release server's URL gets "/dist" before the rest, while a mirror's address is
  // taken as it stands.
  MirrorVariable::set(nullptr);
  zel::testing::set_release_base_url("https://release.example");
  ASSERT_TRUE(zel::release_url_list(&urls, "/index.json"));
  ASSERT_EQ(urls.count, 1u);
  EXPECT_STREQ(urls.list[0], "https://release.example/dist/index.json");
  zel::testing::set_release_base_url(nullptr);
}

// A server that answers under /mirrors/node only, and records every path
// asked for; the release server itself refuses every connection.
class MirrorTest : public zel_test::InstallTest {
 protected:
  // The refusing address is set after the base class's set-up, so it is the one in force: a
  // request that passed the mirror by would fail to connect and fail the test. No checksum list is
  // put in served_, so installations here go through unverified.
  void SetUp() override {
    InstallTest::SetUp();
    zel::testing::set_release_base_url(refusing_.url().c_str());
    const std::string archive = ZipBuilder().file("node-v20.11.1-win-x64/node.exe", "MZ").bytes();
    served_["/mirrors/node/index.json"] = k_index;
    served_["/mirrors/node/v20.11.1/node-v20.11.1-win-x64.zip"] = archive;
  }

  std::vector<std::string> paths() const { return requested(); }
  // Backdates the cache by two hours, old enough that a listing tries a download before it falls
  // back to the file. It returns void because ASSERT_EQ returns from the function it stands in; a
  // failure there ends this helper, not the calling test.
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
    // Each pass gets a root of its own. With the first pass's cached index and kept archive in
    // place, the second would not make all three requests.
    zel_cleanup();
    zel_init(root(suffix[0] ? "slash" : "plain").c_str());
    const std::string value = server_.url() + "/mirrors/node" + suffix;
    // Set after zel_init, so the library has to read the variable later than at its start.
    MirrorVariable mirror(value.c_str());
    // The server's record grows over both passes; only what comes after this mark belongs to the
    // present one.
    const std::size_t before = paths().size();
    EXPECT_STREQ(zel_list_remote_json(0), k_listing);
    ASSERT_EQ(zel_install("20.11.1", nullptr, nullptr), 0) << zel_last_error();
    EXPECT_TRUE(exists(zel::s_storage_dir + std::string("/versions/v20.11.1/node.exe")));
    const std::vector<std::string> all = paths();
    const std::vector<std::string> asked(all.begin() + static_cast<long>(before), all.end());
    // The order counts too: the checksum list is asked for before the archive. With the suffix "/"
    // the paths must be the same, without a doubled slash.
    EXPECT_EQ(asked, (std::vector<std::string>{"/mirrors/node/index.json", "/mirrors/node/v20.11.1/SHASUMS256.txt",
                                               "/mirrors/node/v20.11.1/node-v20.11.1-win-x64.zip"}));
  }
}

TEST_F(MirrorTest, AnInvalidMirrorRequestsNothing) {
  // This one points at the running server, so that a request made in spite of the "?" would show
  // up in paths().
  const std::string bad = server_.url() + "/mirrors/node?x";
  for (const char *value : {"ftp://x", bad.c_str()}) {
    SCOPED_TRACE(value);
    MirrorVariable mirror(value);
    const std::string message = std::string("Invalid KESTAVOR_ZEL_MIRROR: ") + value;

    // A listing falls back to a cache as after any failed download.
    std::remove(root("index_cache.json").c_str());
    // With no cache to fall back to, the error left is the one about the cache file, not the one
    // about the mirror.
    EXPECT_STREQ(zel_list_remote_json(0), "[]");
    EXPECT_EQ(zel_last_error(), "Failed to open index cache: " + root("index_cache.json"));
    // With an old cache the listing succeeds, yet the last error still tells why it could not be
    // refreshed.
    stale_cache();
    EXPECT_STREQ(zel_list_remote_json(0), k_listing);
    EXPECT_EQ(zel_last_error(), message);

    // An installation that needs the archive fails before asking for it.
    EXPECT_EQ(zel_install("20.11.1", nullptr, nullptr), -1);
    EXPECT_EQ(zel_last_error(), message);
    EXPECT_FALSE(exists(root("versions/v20.11.1")));
    // No partial download may be left either. is_empty throws when the directory is missing, so
    // this also needs downloads to exist.
    EXPECT_TRUE(std::filesystem::is_empty(root("downloads")));

    // One kept is not unpacked unverified: its checksum list cannot be
    // asked for either. The archive stays for a valid setting.
    write_file(root("downloads/node-v20.11.1-win-x64.zip"), served_["/mirrors/node/v20.11.1/node-v20.11.1-win-x64.zip"]);
    // The call before left the same message; the marker makes sure that the next one sets it
    // itself.
    zel::set_error("%s", "earlier failure");
    EXPECT_EQ(zel_install("20.11.1", nullptr, nullptr), -1);
    EXPECT_EQ(zel_last_error(), message);
    EXPECT_FALSE(exists(root("versions/v20.11.1")));
    EXPECT_TRUE(exists(root("downloads/node-v20.11.1-win-x64.zip")));
    // Otherwise the next value would start with a kept archive, and the check above for an empty
    // downloads directory would fail.
    std::filesystem::remove(root("downloads/node-v20.11.1-win-x64.zip"));
  }
  EXPECT_TRUE(paths().empty());
}

}  // namespace

namespace {

// One mirror on loopback: it holds some files below /node and serves them,
// or answers every request with a status, or stalls; it counts the requests
// for each path.
class Mirror {
 public:
  enum class Mode { serve, status, stall };

  // The handler runs on the server's threads while a test changes the mode or reads the counts.
  // The route is in place before start(), so no request can come before it.
  Mirror() {
    server_.routes().Get(".*", [this](const httplib::Request &req, httplib::Response &res) {
      Mode mode;
      int status;
      {
        // Mode and status are copied together and the lock is let go before answering: a stall
        // under the lock would block asked(), answer() and every other request to this mirror.
        std::lock_guard<std::mutex> lock(mutex_);
        // Counted before the mode is looked at, so refused and stalled requests count as well.
        ++asked_[req.path];
        mode = mode_;
        status = status_;
      }
      if (mode == Mode::stall) {
        server_.stall();
        return;
      }
      if (mode == Mode::status) {
        res.status = status;
        return;
      }
      // Read without the lock, which holds only because hold() is called before any request is
      // made.
      const auto it = files_.find(req.path);
      if (it == files_.end()) {
        res.status = 404;
        return;
      }
      res.set_content(it->second, "application/octet-stream");
    });
    server_.start();
  }

  // Before the library asks.
  Mirror &hold(const std::string &rest, const std::string &bytes) {
    // base() ends in the same "/node", so one rest string serves for holding a file, for the
    // library's request and for asked().
    files_["/node" + rest] = bytes;
    return *this;
  }
  // Stays in force until changed, and may be called between two installations. Both fields change
  // under one lock, so the handler cannot see the new mode with an old status.
  void answer(int status) {
    std::lock_guard<std::mutex> lock(mutex_);
    mode_ = Mode::status;
    status_ = status;
  }
  void stall() {
    std::lock_guard<std::mutex> lock(mutex_);
    mode_ = Mode::stall;
  }
  std::string base() const { return server_.url() + "/node"; }
  std::string host() const { return "127.0.0.1:" + std::to_string(server_.port()); }
  // A path never requested gives 0: operator[] adds the missing entry, which is why this is not
  // const.
  int asked(const std::string &rest) {
    std::lock_guard<std::mutex> lock(mutex_);
    return asked_["/node" + rest];
  }

 private:
  std::map<std::string, std::string> files_;
  std::mutex mutex_;
  std::map<std::string, int> asked_;
  Mode mode_ = Mode::serve;
  int status_ = 0;
  // Last, so that it stops before what its handlers touch goes away.
  zel_test::HttpServer server_;
};

constexpr const char *k_index_json = R"([{"version":"v20.11.1","date":"2024-02-13","lts":"Iron","npm":"10.2.4"}])";
const std::string k_archive_rest = "/v20.11.1/node-v20.11.1-win-x64.zip";
const std::string k_sums_rest = "/v20.11.1/SHASUMS256.txt";

// Built anew at each call. hold_release() takes the archive from one call and its checksum from
// another, so the tests need the builder to give the same bytes each time.
std::string mirror_archive() { return ZipBuilder().file("node-v20.11.1-win-x64/node.exe", "MZ").bytes(); }
// One line as sha256sum writes it: the digest in hex, two spaces, the file name.
std::string sums_of(const std::string &archive) {
  return zel_test::sha256_hex(archive) + "  node-v20.11.1-win-x64.zip\n";
}

class MirrorsTest : public zel_test::StorageRootTest {
 protected:
  void SetUp() override {
    StorageRootTest::SetUp();
    // Nothing goes to the release server itself.
    zel::testing::set_release_base_url(refusing_.url().c_str());
    // A stalled mirror is given up after a second.
    zel::transfer_limits limits = zel::k_transfer_limits;
    // Starting from the library's own limits, only these three change: less than 1000 bytes a
    // second for one second ends a transfer.
    limits.connect_timeout_s = 5;
    limits.low_speed_bytes_per_s = 1000;
    limits.low_speed_time_s = 1;
    zel::testing::set_transfer_limits(&limits);
  }
  void TearDown() override {
    zel::testing::set_transfer_limits(nullptr);
    zel::testing::set_release_base_url(nullptr);
    StorageRootTest::TearDown();
  }
  // No signature files are held, so requests for ".sig" and ".asc" get a 404 here.
  static void hold_release(Mirror &m) {
    m.hold("/index.json", k_index_json).hold(k_archive_rest, mirror_archive()).hold(k_sums_rest, sums_of(mirror_archive()));
  }

  zel_test::RefusingPort refusing_;
  zel_test::RecordedWaits waits_;
};

TEST_F(MirrorsTest, EachRequestGoesToTheFirstMirrorThatAnswers) {
  enum class First { refuses, overloaded, lacks_the_release, stalls };
  const struct {
    const char *what;
    First first;
    // 2 is the first attempt and one retry; 0 means that the Mirror object was not asked at all.
    int asked_of_first;  // for each file
    std::size_t waits;   // before a retry, for each file
  } cases[] = {
      {"the first cannot be reached: on at once", First::refuses, 0, 0},
      {"the first answers 503: one retry, then on", First::overloaded, 2, 1},
      {"the first lacks the release: on at once", First::lacks_the_release, 1, 0},
      {"the first stalls: one retry, then on", First::stalls, 2, 1},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    zel_cleanup();
    // A root for each case, named "0" to "3": an index or archive kept from an earlier case would
    // save requests and upset the counts.
    zel_init(root(std::to_string(static_cast<int>(c.first))).c_str());
    waits_.clear();
    Mirror first;
    Mirror second;
    hold_release(second);
    zel_test::RefusingPort refusing;
    switch (c.first) {
      // The Mirror named first runs here too but is left out of the value below, where the
      // refusing port stands in its place; hence its count of 0.
      case First::refuses:
        break;
      case First::overloaded:
        first.answer(503);
        break;
      case First::lacks_the_release:
        // With the index alone, every file of the release gets a 404 from this mirror.
        first.hold("/index.json", k_index_json);
        break;
      case First::stalls:
        first.stall();
        break;
    }
    const std::string value =
        (c.first == First::refuses ? refusing.url() + "/node" : first.base()) + " " + second.base();
    MirrorVariable mirror(value.c_str());
    ASSERT_EQ(zel_install("20.11.1", nullptr, nullptr), 0) << zel_last_error();
    EXPECT_EQ(read_file(zel::s_storage_dir + std::string("/versions/v20.11.1/node.exe")), "MZ");
    for (const std::string &rest : {k_sums_rest, k_archive_rest}) {
      SCOPED_TRACE(rest);
      EXPECT_EQ(first.asked(rest), c.asked_of_first);
      EXPECT_EQ(second.asked(rest), 1);
    }
    // The signature is published on neither: each 404 moves on to the last.
    EXPECT_EQ(second.asked(k_sums_rest + ".sig"), 1);
    EXPECT_EQ(second.asked(k_sums_rest + ".asc"), 1);
    // Four files are asked for: the checksum list, its two signatures and the archive. One retry
    // for each at the first mirror makes 4 * 1 = 4 waits; the second mirror's 404s add none. This
    // is counted before the listing below, whose own retries would add to it.
    EXPECT_EQ(waits_.seconds().size(), 4 * c.waits);
    // No wait before moving on may be longer than 0.25 * 1.25 = 0.3125 seconds.
    for (double w : waits_.seconds()) EXPECT_LE(w, 0.25 * 1.25);
    // In the case left out the first mirror holds the index itself, so the second would not be
    // asked for it.
    if (c.first != First::lacks_the_release) {
      EXPECT_STREQ(zel_list_remote_json(0), k_index_json);
      EXPECT_EQ(second.asked("/index.json"), 1);
    }
  }
}

TEST_F(MirrorsTest, EachFileMayComeFromAnotherMirror) {
  Mirror index, sums, archive;
  index.hold("/index.json", k_index_json);
  sums.hold(k_sums_rest, sums_of(mirror_archive()));
  archive.hold(k_archive_rest, mirror_archive());
  const std::string value = index.base() + " " + sums.base() + " " + archive.base();
  MirrorVariable mirror(value.c_str());
  EXPECT_STREQ(zel_list_remote_json(0), k_index_json);
  ASSERT_EQ(zel_install("20.11.1", nullptr, nullptr), 0) << zel_last_error();
  // Each request starts at the first mirror again, not where the one before ended: the archive is
  // looked for at index, then at sums, and found at the third. A file that is found stops the
  // search, so sums never sees the index request and archive never sees the one for the list.
  EXPECT_EQ(index.asked(k_archive_rest), 1);
  EXPECT_EQ(sums.asked(k_archive_rest), 1);
  EXPECT_EQ(sums.asked("/index.json"), 0);
  EXPECT_EQ(index.asked(k_sums_rest), 1);
  EXPECT_EQ(archive.asked(k_sums_rest), 0);
  // A 404 moves on without a retry, so nothing was waited for.
  EXPECT_TRUE(waits_.seconds().empty());
}

// The last mirror holds nothing and so answers 404; the first one's 503 must not appear in the
// message.
TEST_F(MirrorsTest, TheLastMirrorsFailureIsTheAnswerAndNamesItsHost) {
  Mirror first, last;
  first.answer(503);
  const std::string value = first.base() + " " + last.base();
  MirrorVariable mirror(value.c_str());
  EXPECT_EQ(zel_install("20.11.1", nullptr, nullptr), -1);
  // No checksum list anywhere verifies nothing; the archive's 404 fails.
  EXPECT_EQ(zel_last_error(), "HTTP response code: 404 at " + last.host() + ", the last of 2 mirrors");
  last.answer(503);
  waits_.clear();
  EXPECT_EQ(zel_install("20.11.1", nullptr, nullptr), -1);
  // The last mirror gets four attempts, whereas one with another after it gets two before the
  // request moves on.
  EXPECT_EQ(zel_last_error(), "HTTP response code: 503 (after 4 attempts) at " + last.host() + ", the last of 2 mirrors");
  EXPECT_TRUE(std::filesystem::is_empty(root("downloads")));
}

// A failure that does not move on to the next mirror is the answer of the
// mirror it ended at, and names that one.
TEST_F(MirrorsTest, AFailureThatDoesNotMoveOnNamesTheMirrorItEndedAt) {
  const struct {
    const char *what;
    std::size_t mirrors;
    std::size_t failing;  // the mirror that answers 403, from 0; those before it lack the release
    const char *where;    // the message's end, after the host
  } cases[] = {
      {"the first of two", 2, 0, ", mirror 1 of 2"},
      {"the second of three", 3, 1, ", mirror 2 of 3"},
      {"the last of three", 3, 2, ", the last of 3 mirrors"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    // Held by pointer because a Mirror cannot be moved: it has a mutex, and its handler keeps its
    // address.
    std::vector<std::unique_ptr<Mirror>> mirrors;
    std::string value;
    for (std::size_t i = 0; i < c.mirrors; ++i) {
      mirrors.push_back(std::make_unique<Mirror>());
      // Mirrors before the failing one hold nothing, so their 404s lead on to it. Those after it
      // hold the whole release, so that wrongly moving on would make the installation succeed. For
      // "the second of three" that is 404, 403, whole.
      if (i == c.failing) mirrors[i]->answer(403);
      if (i > c.failing) hold_release(*mirrors[i]);
      if (i) value += ' ';
      value += mirrors[i]->base();
    }
    MirrorVariable mirror(value.c_str());
    waits_.clear();
    EXPECT_EQ(zel_install("20.11.1", nullptr, nullptr), -1);
    EXPECT_EQ(zel_last_error(), "HTTP response code: 403 at " + mirrors[c.failing]->host() + c.where);
    for (std::size_t i = c.failing + 1; i < c.mirrors; ++i) EXPECT_EQ(mirrors[i]->asked(k_archive_rest), 0) << i;
    // Neither the 404s on the way nor the 403 is retried.
    EXPECT_TRUE(waits_.seconds().empty());
    EXPECT_TRUE(std::filesystem::is_empty(root("downloads")));
  }
}

TEST_F(MirrorsTest, ABadChecksumFromOneMirrorIsNeverTakenToTheNext) {
  Mirror first, second;
  hold_release(second);
  // The first mirror's list is right and only its archive is wrong. The second holds a good copy,
  // so going on to it would hide the mismatch by succeeding.
  first.hold(k_sums_rest, sums_of(mirror_archive())).hold(k_archive_rest, "not the archive");
  const std::string value = first.base() + " " + second.base();
  MirrorVariable mirror(value.c_str());
  EXPECT_EQ(zel_install("20.11.1", nullptr, nullptr), -1);
  EXPECT_EQ(zel_last_error(), "Checksum mismatch for " + root("downloads/node-v20.11.1-win-x64.zip") + ": expected " +
                                  zel_test::sha256_hex(mirror_archive()) + ", got " +
                                  zel_test::sha256_hex("not the archive"));
  EXPECT_EQ(second.asked(k_archive_rest), 0);
  // The list was found at the first mirror, so the second had no reason to be asked for it.
  EXPECT_EQ(second.asked(k_sums_rest), 0);
}

TEST_F(MirrorsTest, AnInvalidSecondMirrorRequestsNothing) {
  Mirror first;
  hold_release(first);
  // The first mirror is valid and holds everything, so only a check of the whole list before the
  // first request keeps it from being asked.
  const std::string value = first.base() + " ftp://second.example";
  MirrorVariable mirror(value.c_str());
  EXPECT_EQ(zel_install("20.11.1", nullptr, nullptr), -1);
  EXPECT_STREQ(zel_last_error(), "Invalid KESTAVOR_ZEL_MIRROR: ftp://second.example");
  EXPECT_STREQ(zel_list_remote_json(0), "[]");
  // Counts are never negative, so a sum of 0 means that none of the three files was asked for.
  EXPECT_EQ(first.asked(k_sums_rest) + first.asked(k_archive_rest) + first.asked("/index.json"), 0);
}

}  // namespace
