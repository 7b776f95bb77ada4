// The remote listing: its exact bytes, the hour of freshness of the cached
// index, refreshes from a loopback server that answers well or badly or not
// at all, and caches that cannot be read whole.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>
#include <vector>

#include "child_process.hpp"
#include "core.hpp"
#include "download.hpp"
#include "http_server.hpp"
#include "json.hpp"
#include "kestavor-zel.h"
#include "retry_waits.hpp"
#include "storage_root.hpp"
#include "temp_dir.hpp"
#include "testing.hpp"

namespace fs = std::filesystem;
using zel_test::exists;
using zel_test::HttpServer;
using zel_test::read_file;
using zel_test::RefusingPort;
using zel_test::StorageRootTest;
using zel_test::write_file;

namespace {

// The index of the example: a current release, an LTS release with its
// members in another order, a number, and an object with a date only.
const std::string k_example_index = R"([
  {"version":"v21.6.2","date":"2024-02-14","files":["linux-x64","win-x64-zip"],"npm":"10.2.4","lts":false,"security":false},
  {"lts":"Iron","npm":"10.2.4","version":"v20.11.1","date":"2024-02-13"},
  42,
  {"date":"2024-01-01","lts":false}
])";
const std::string k_example_all =
    R"([{"version":"v21.6.2","date":"2024-02-14","lts":false,"npm":"10.2.4"},)"
    R"({"version":"v20.11.1","date":"2024-02-13","lts":"Iron","npm":"10.2.4"},)"
    R"({"date":"2024-01-01","lts":false}])";
const std::string k_example_lts = R"([{"version":"v20.11.1","date":"2024-02-13","lts":"Iron","npm":"10.2.4"}])";

// Another index, told apart from the example by its listing.
const std::string k_other_index = R"([{"version":"v22.0.0","lts":"Jod"}])";
const std::string k_other_all = R"([{"version":"v22.0.0","lts":"Jod"}])";

class RemoteTest : public StorageRootTest {
 protected:
  void SetUp() override {
    StorageRootTest::SetUp();
    server_.routes().Get("/dist/index.json", [this](const httplib::Request &, httplib::Response &res) {
      std::lock_guard<std::mutex> lock(mutex_);
      ++hits_;
      res.status = status_;
      res.set_content(body_, "application/json");
    });
    server_.start();
    use_server();
  }
  void TearDown() override {
    zel::testing::set_release_base_url(nullptr);
    StorageRootTest::TearDown();
  }

  void use_server() { zel::testing::set_release_base_url(server_.url().c_str()); }
  void use_no_server() { zel::testing::set_release_base_url(refusing_.url().c_str()); }
  void serve(const std::string &body, int status = 200) {
    std::lock_guard<std::mutex> lock(mutex_);
    body_ = body;
    status_ = status;
  }
  int hits() {
    std::lock_guard<std::mutex> lock(mutex_);
    return hits_;
  }

  std::string cache() const { return root("index_cache.json"); }

  // Gives path the modification time when.
  static void set_mtime(const std::string &path, std::time_t when) {
    const utimbuf times{when, when};
    ASSERT_EQ(utime(path.c_str(), &times), 0);
  }
  // Writes the cache as it would be age seconds after its download.
  void write_cache(const std::string &content, std::time_t age) {
    write_file(cache(), content);
    set_mtime(cache(), std::time(nullptr) - age);
  }

  HttpServer server_;
  RefusingPort refusing_;
  zel_test::RecordedWaits waits_;
  std::mutex mutex_;
  int hits_ = 0;
  int status_ = 200;
  std::string body_ = k_example_index;
};

TEST_F(RemoteTest, ListsTheExampleIndexFromTheCacheAndFromTheServer) {
  for (const bool cached : {true, false}) {
    SCOPED_TRACE(cached ? "fresh cache" : "downloaded");
    std::error_code ec;
    fs::remove(cache(), ec);
    if (cached) write_cache(k_example_index, 0);
    zel::set_error("%s", "earlier failure");
    const int hits_before = hits();
    for (const int lts_only : {0, 1, 2, -1}) {
      SCOPED_TRACE(lts_only);
      const char *listing = zel_list_remote_json(lts_only);
      EXPECT_EQ(listing, lts_only ? k_example_lts : k_example_all);
      EXPECT_EQ(listing, zel::s_remote_json_buf);
    }
    EXPECT_STREQ(zel_last_error(), "earlier failure");
    // A download is kept byte for byte, and the first call made it.
    EXPECT_EQ(read_file(cache()), k_example_index);
    EXPECT_EQ(zel_test::temporaries_in(root()), std::vector<std::string>{});
    EXPECT_EQ(hits() - hits_before, cached ? 0 : 1);
  }
}

// An element whose "version" is n bytes long, and how it is listed.
std::string long_element(std::size_t n) { return R"({"version":")" + std::string(n, 'v') + R"("})"; }
std::string long_listed(std::size_t n) { return R"({"version":")" + std::string(n, 'v') + R"(","lts":false})"; }
const std::string k_long_126 = long_element(126), k_long_126_listed = long_listed(126);
const std::string k_long_127 = long_element(127), k_long_127_listed = long_listed(127);

TEST_F(RemoteTest, WhatEachKindOfElementBecomes) {
  const struct {
    const char *element;
    const char *listed;      // in the full listing; null: dropped
    const char *lts_listed;  // in the LTS listing; null: dropped
  } rows[] = {
      {R"({})", R"({"lts":false})", nullptr},
      {R"({"lts":true})", R"({"lts":false})", nullptr},
      {R"({"lts":false})", R"({"lts":false})", nullptr},
      {R"({"lts":null})", R"({"lts":false})", nullptr},
      {R"({"lts":7})", R"({"lts":false})", nullptr},
      {R"({"lts":-1.5e3})", R"({"lts":false})", nullptr},
      {R"({"lts":["Iron"]})", R"({"lts":false})", nullptr},
      {R"({"lts":{"name":"Iron"}})", R"({"lts":false})", nullptr},
      {R"({"lts":""})", R"({"lts":""})", R"({"lts":""})"},
      {R"({"version":20,"date":null,"npm":{}})", R"({"lts":false})", nullptr},
      {R"({"npm":"10.2.4","date":"2024-02-13","version":"v20.11.1","lts":"Iron","v8":"11.3"})",
       R"({"version":"v20.11.1","date":"2024-02-13","lts":"Iron","npm":"10.2.4"})",
       R"({"version":"v20.11.1","date":"2024-02-13","lts":"Iron","npm":"10.2.4"})"},
      // The first of two members with one name counts, whatever the second.
      {R"({"version":"v2","version":"v1","lts":"A","lts":false})", R"({"version":"v2","lts":"A"})",
       R"({"version":"v2","lts":"A"})"},
      {R"({"lts":false,"lts":"A"})", R"({"lts":false})", nullptr},
      // Names compare exactly.
      {R"({"Version":"v1","lts ":"A","npm\u0000":"x"})", R"({"lts":false})", nullptr},
      // A string is copied up to an escaped NUL.
      {R"({"version":"v1\u0000.2","lts":"Ir\u0000on","npm":"\u0000"})", R"({"version":"v1","lts":"Ir","npm":""})",
       R"({"version":"v1","lts":"Ir","npm":""})"},
      // Escapes are written anew; "/" and non-ASCII text stand as they are.
      {R"({"version":"a\"b\\c\/d","lts":"\u4e2d\u00e9"})", R"({"version":"a\"b\\c/d","lts":"中é"})",
       R"({"version":"a\"b\\c/d","lts":"中é"})"},
      {R"({"version":"tab\tand\u0001"})", R"({"version":"tab\tand\u0001","lts":false})", nullptr},
      // The cut comes first: what stands after a NUL is neither escaped nor written.
      {R"({"version":"a\u0000\"b","npm":"\"\u0000\\"})", R"({"version":"a","lts":false,"npm":"\""})", nullptr},
      // Long strings come out whole.
      {k_long_126.c_str(), k_long_126_listed.c_str(), nullptr},
      {k_long_127.c_str(), k_long_127_listed.c_str(), nullptr},
      // Integers beyond the 64-bit range are JSON like any other number.
      {R"({"version":"v1","lts":"A","size":18446744073709551616})", R"({"version":"v1","lts":"A"})",
       R"({"version":"v1","lts":"A"})"},
      {R"({"lts":-99999999999999999999999})", R"({"lts":false})", nullptr},
      {"1", nullptr, nullptr},
      {"340282366920938463463374607431768211456", nullptr, nullptr},
      {R"("v20.11.1")", nullptr, nullptr},
      {"null", nullptr, nullptr},
      {"true", nullptr, nullptr},
      {R"([{"version":"v1","lts":"A"}])", nullptr, nullptr},
  };
  std::string index = "[";
  std::string all = "[";
  std::string lts = "[";
  for (const auto &row : rows) {
    index += std::string(index.size() > 1 ? "," : "") + row.element;
    if (row.listed) all += std::string(all.size() > 1 ? "," : "") + row.listed;
    if (row.lts_listed) lts += std::string(lts.size() > 1 ? "," : "") + row.lts_listed;
  }
  index += "]";
  all += "]";
  lts += "]";
  write_cache(index, 0);
  EXPECT_EQ(zel_list_remote_json(0), all);
  EXPECT_EQ(zel_list_remote_json(1), lts);
}

TEST_F(RemoteTest, AnEmptyIndexGivesAnEmptyListingHeldByTheLibrary) {
  write_cache(" [ ] \n", 0);
  const char *listing = zel_list_remote_json(0);
  EXPECT_STREQ(listing, "[]");
  EXPECT_EQ(listing, zel::s_remote_json_buf);
}

TEST_F(RemoteTest, ACacheThatIsNotAJsonArrayFailsTheListing) {
  const struct {
    std::string content;
    const char *message;
  } rows[] = {
      {"", "Failed to parse index JSON"},
      {"[", "Failed to parse index JSON"},
      {R"([{"version":"v1"},])", "Failed to parse index JSON"},
      {"// releases\n[]", "Failed to parse index JSON"},
      {"\xEF\xBB\xBF[]", "Failed to parse index JSON"},
      {"[\"v\xFF\"]", "Failed to parse index JSON"},
      {"[NaN]", "Failed to parse index JSON"},
      {"[] []", "Failed to parse index JSON"},
      {std::string("[\"a\0b\"]", 7), "Failed to parse index JSON"},
      {R"({"version":"v20.11.1"})", "Index JSON root is not an array"},
      {R"("[]")", "Index JSON root is not an array"},
      {"42", "Index JSON root is not an array"},
      {"null", "Index JSON root is not an array"},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.content);
    // A listing returned before is released by the next call, even a failing one.
    write_cache(k_example_index, 0);
    ASSERT_EQ(zel_list_remote_json(0), k_example_all);
    write_cache(row.content, 0);
    EXPECT_EQ(zel_list_remote_json(0), zel::k_empty_listing);
    EXPECT_STREQ(zel_last_error(), row.message);
    EXPECT_EQ(zel::s_remote_json_buf, nullptr);
  }
  EXPECT_EQ(hits(), 0);
}

TEST_F(RemoteTest, TheCacheIsFreshForAnHour) {
  serve(k_other_index);
  const struct {
    std::time_t age;
    bool refreshed;
  } rows[] = {{0, false}, {3599, false}, {-3600, false}, {-1000000, false},
              {3600, true}, {3601, true}, {1000000, true}};
  for (const auto &row : rows) {
    SCOPED_TRACE(row.age);
    // An age that a passing second could turn stale is tried again until the
    // clock shows the same second before and after the call.
    std::string listing;
    for (int attempt = 0;; ++attempt) {
      ASSERT_LT(attempt, 10);
      const int hits_before = hits();
      const std::time_t before = std::time(nullptr);
      write_file(cache(), k_example_index);
      set_mtime(cache(), before - row.age);
      listing = zel_list_remote_json(0);
      if (std::time(nullptr) == before || row.refreshed) {
        EXPECT_EQ(hits() - hits_before, row.refreshed ? 1 : 0);
        break;
      }
    }
    EXPECT_EQ(listing, row.refreshed ? k_other_all : k_example_all);
    EXPECT_EQ(read_file(cache()), row.refreshed ? k_other_index : k_example_index);
  }
}

TEST_F(RemoteTest, NoCacheAndNoServer) {
  use_no_server();
  EXPECT_EQ(zel_list_remote_json(0), zel::k_empty_listing);
  EXPECT_EQ(zel::s_last_error, "Failed to open index cache: " + cache());
  EXPECT_FALSE(exists(cache()));
  EXPECT_EQ(zel_test::temporaries_in(root()), std::vector<std::string>{});
}

TEST_F(RemoteTest, AStaleCacheIsListedWhileTheServerCannotBeReached) {
  use_no_server();
  write_cache(k_example_index, 7200);
  struct stat before;
  ASSERT_EQ(stat(cache().c_str(), &before), 0);
  EXPECT_EQ(zel_list_remote_json(1), k_example_lts);
  // A server that was never reached is asked once more, at once.
  EXPECT_EQ(zel::s_last_error,
            std::string("curl failed: ") + curl_easy_strerror(CURLE_COULDNT_CONNECT) + " (after 2 attempts)");
  EXPECT_EQ(waits_.seconds().size(), 1u);
  EXPECT_EQ(zel_test::temporaries_in(root()), std::vector<std::string>{});
  // Still stale, so the next call asks again, and this time gets an answer.
  use_server();
  serve(k_other_index);
  EXPECT_EQ(zel_list_remote_json(0), k_other_all);
  EXPECT_EQ(hits(), 1);
  EXPECT_EQ(read_file(cache()), k_other_index);
}

// A refresh that brings no JSON array never replaces the cache: with an older
// cache that one is listed, without one the listing fails with the reason the
// answer was refused (after an HTTP error, as if nothing had been
// downloaded), and either way the next call asks the server again.
TEST_F(RemoteTest, OnlyAnArrayFromTheServerReplacesTheCache) {
  const struct {
    int status;
    std::string body;
    std::string message;
    // Requests per call: an overloaded server is asked four times, twice
    // while an older cache can answer (and the message is that of the
    // older cache's case).
    int attempts = 1;
  } rows[] = {
      {200, "<html><body>Please log in to the hotel network</body></html>", "Failed to parse index JSON"},
      {200, R"([{"version":"v22.0.0","lts":"Jo)", "Failed to parse index JSON"},
      {200, "", "Failed to parse index JSON"},
      {200, R"({"error":"rate limited"})", "Index JSON root is not an array"},
      {404, "<html><body>Not Found</body></html>", "HTTP response code: 404"},
      {500, k_other_index, "HTTP response code: 500 (after 2 attempts)", 4},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.body);
    serve(row.body, row.status);
    for (const bool older_cache : {true, false}) {
      SCOPED_TRACE(older_cache ? "older cache" : "no cache");
      std::error_code ec;
      fs::remove(cache(), ec);
      if (older_cache) write_cache(k_example_index, 7200);
      const int hits_before = hits();
      for (int call = 1; call <= 2; ++call) {
        if (older_cache) {
          EXPECT_EQ(zel_list_remote_json(0), k_example_all);
          EXPECT_EQ(zel::s_last_error, row.message);
          EXPECT_EQ(read_file(cache()), k_example_index);
        } else {
          EXPECT_EQ(zel_list_remote_json(0), zel::k_empty_listing);
          EXPECT_EQ(zel::s_last_error, row.status == 200 ? row.message : "Failed to open index cache: " + cache());
          EXPECT_FALSE(exists(cache()));
        }
        EXPECT_EQ(zel_test::temporaries_in(root()), std::vector<std::string>{});
        EXPECT_EQ(hits() - hits_before, call * (older_cache ? std::min(row.attempts, 2) : row.attempts));
      }
    }
  }
}

TEST_F(RemoteTest, ARenameThatFailsLeavesNoTemporary) {
  // A non-empty directory at the cache's name cannot be replaced by a file,
  // and has no length of its own to read.
  fs::create_directories(cache() + "/inside");
  set_mtime(cache(), std::time(nullptr) - 7200);
  EXPECT_EQ(zel_list_remote_json(0), zel::k_empty_listing);
  EXPECT_EQ(zel::s_last_error, "Failed to read index cache: " + cache());
  EXPECT_EQ(hits(), 1);
  EXPECT_EQ(zel_test::temporaries_in(root()), std::vector<std::string>{});
}

// A directory at the cache's name has no length to read; a kernel attribute
// file announces a page and yields a few bytes. Neither is parsed.
TEST_F(RemoteTest, ACacheThatCannotBeReadWholeIsNeverParsed) {
  use_no_server();
  const char *attribute = "/sys/devices/system/cpu/online";
  struct stat st;
  ASSERT_EQ(stat(attribute, &st), 0) << "every Linux system has " << attribute;
  ASSERT_GT(static_cast<std::size_t>(st.st_size), read_file(attribute).size());

  fs::create_directory(cache());
  EXPECT_EQ(zel_list_remote_json(0), zel::k_empty_listing);
  EXPECT_EQ(zel::s_last_error, "Failed to read index cache: " + cache());

  fs::remove(cache());
  ASSERT_EQ(symlink(attribute, cache().c_str()), 0);
  EXPECT_EQ(zel_list_remote_json(0), zel::k_empty_listing);
  EXPECT_EQ(zel::s_last_error, "Failed to read index cache: " + cache());
}

TEST_F(RemoteTest, TheRealIndexGivesOneObjectPerRelease) {
  const std::string index = read_file(ZEL_TEST_DATA_DIR "/index.json");
  write_cache(index, 0);

  // What the index holds, counted independently of the listing.
  zel::json::padded_text padded(index);
  zel::json::document doc;
  ASSERT_TRUE(doc.parse(padded, index.size()));
  std::size_t releases = 0;
  std::size_t lts_releases = 0;
  for (simdjson::dom::element release : doc.root().get_array()) {
    ++releases;
    if (release["lts"].is_string()) ++lts_releases;
  }
  ASSERT_EQ(releases, 815u);

  for (const int lts_only : {0, 1}) {
    SCOPED_TRACE(lts_only);
    const std::string listing = zel_list_remote_json(lts_only);
    zel::json::padded_text out_text(listing);
    zel::json::document out;
    ASSERT_TRUE(out.parse(out_text, listing.size())) << listing.substr(0, 200);
    std::size_t objects = 0;
    std::size_t without_npm = 0;
    for (simdjson::dom::element element : out.root().get_array()) {
      ++objects;
      std::vector<std::string> names;
      for (auto field : element.get_object()) names.emplace_back(field.key);
      if (names.size() == 3) {
        ++without_npm;
        EXPECT_EQ(names, (std::vector<std::string>{"version", "date", "lts"}));
      } else {
        EXPECT_EQ(names, (std::vector<std::string>{"version", "date", "lts", "npm"}));
      }
      if (lts_only) {
        EXPECT_TRUE(element["lts"].is_string());
      }
    }
    EXPECT_EQ(objects, lts_only ? lts_releases : 815u);
    if (!lts_only) {
      EXPECT_EQ(without_npm, 78u);
    }
  }
}

TEST_F(RemoteTest, InitialisesTheDefaultRootWhenNeeded) {
  use_no_server();
  zel_cleanup();
  const std::string home = tmp_ / "home";
  const char *saved = std::getenv("HOME");
  const std::string saved_home = saved ? saved : "";
  setenv("HOME", home.c_str(), 1);
  const char *listing = zel_list_remote_json(0);
  if (saved) {
    setenv("HOME", saved_home.c_str(), 1);
  } else {
    unsetenv("HOME");
  }
  EXPECT_EQ(listing, zel::k_empty_listing);
  EXPECT_EQ(zel::s_last_error, "Failed to open index cache: " + home + "/.kestavor-zel/index_cache.json");
  EXPECT_EQ(zel::s_initialized, 1);
  EXPECT_TRUE(fs::is_directory(home + "/.kestavor-zel/versions"));
}

}  // namespace

namespace {

// Two processes refresh the index at once: the first receives a good index
// slowly, the second a late 404 page once the first has its answer. Each
// downloads under a name of its own, so the cache holds the first answer and
// no temporary of any name remains.
TEST(ConcurrentRefresh, TwoProcessesNeverMixTheirAnswers) {
  zel_test::TempDir tmp;
  const std::string root = tmp.path() + "/root";
  zel_cleanup();
  zel_init(root.c_str());
  HttpServer server;
  std::mutex mutex;
  std::condition_variable changed;
  int hits = 0;
  bool first_done = false;
  server.routes().Get("/dist/index.json", [&](const httplib::Request &, httplib::Response &res) {
    std::unique_lock lock(mutex);
    const int n = ++hits;
    changed.notify_all();
    if (n == 1) {
      // Half the index, then the rest once the second request has come.
      res.set_chunked_content_provider("application/json", [&](std::size_t, httplib::DataSink &sink) {
        const std::size_t half = k_example_index.size() / 2;
        sink.write(k_example_index.data(), half);
        {
          std::unique_lock wait(mutex);
          changed.wait_for(wait, std::chrono::seconds(20), [&] { return hits >= 2; });
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        sink.write(k_example_index.data() + half, k_example_index.size() - half);
        sink.done();
        std::lock_guard done(mutex);
        first_done = true;
        changed.notify_all();
        return true;
      });
      return;
    }
    // The second answer comes once the first process has had time to rename.
    changed.wait_for(lock, std::chrono::seconds(20), [&] { return first_done; });
    lock.unlock();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    res.status = 404;
    res.set_content("<html>not here</html>", "text/html");
  });
  server.start();
  zel::testing::set_release_base_url(server.url().c_str());

  auto lister = [] { return std::string(zel_list_remote_json(0)) == k_example_all ? 0 : 1; };
  zel_test::Child first(lister);
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(20), [&] { return hits >= 1; }));
  }
  zel_test::Child second([] {
    zel_list_remote_json(0);
    return 0;
  });
  EXPECT_EQ(first.wait(), 0);
  EXPECT_EQ(second.wait(), 0);
  EXPECT_EQ(hits, 2);
  EXPECT_EQ(read_file(root + "/index_cache.json"), k_example_index);
  EXPECT_EQ(zel_test::temporaries_in(root), std::vector<std::string>{});
  zel::testing::set_release_base_url(nullptr);
  zel_cleanup();
}

}  // namespace
