// Requests that meet the faults of real networks, against a release server
// that injects them on cue: connections reset or cut short, overloaded
// answers with and without Retry-After, servers that ignore ranges or whose
// file changes between attempts, refused connections. Every request goes
// through one policy (at most four attempts, short waits, one retry for a
// server never reached); an archive that broke off is resumed where the
// server can name the same file, and the checksum list decides what is kept.
#include <gtest/gtest.h>

#include <curl/curl.h>
#include <sys/xattr.h>
#include <utime.h>

#include <algorithm>
#include <atomic>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "core.hpp"
#include "download.hpp"
#include "download_messages.hpp"
#include "download_part.hpp"
#include "download_resume.hpp"
#include "download_retry.hpp"
#include "http_server.hpp"
#include "kestavor-zel.h"
#include "retry_waits.hpp"
#include "scripted_server.hpp"
#include "storage_root.hpp"
#include "sums.hpp"
#include "temp_dir.hpp"
#include "testing.hpp"
#include "zip_builder.hpp"

namespace fs = std::filesystem;
using zel_test::RawConnection;
using zel_test::RawRequest;
using zel_test::read_file;

using zel_test::after_attempts;
using zel_test::curl_failed;

namespace {


std::string digest_of(const std::string &bytes) {
  zel::sha256 d;
  char hex[65] = "";
  EXPECT_TRUE(d.start());
  d.update(bytes.data(), bytes.size());
  EXPECT_TRUE(d.finish(hex));
  return hex;
}

// A release archive of v1.0.0 whose one large entry is stored, so that the
// file is about size bytes and a fraction of it is a known stretch; seed
// makes another file of the same size.
std::string archive_of(std::size_t size, unsigned seed) {
  std::mt19937 random(seed);
  std::string data(size, '\0');
  for (char &c : data) c = static_cast<char>(random());
  return zel_test::ZipBuilder()
      .file("node-v1.0.0-win-x64/node.exe", "MZ")
      .file("node-v1.0.0-win-x64/payload.bin", data, zel_test::ZipBuilder::Method::Store)
      .bytes();
}

const std::string k_archive_path = "/dist/v1.0.0/node-v1.0.0-win-x64.zip";
const std::string k_sums_path = "/dist/v1.0.0/SHASUMS256.txt";
const std::string k_archive_a = archive_of(4 << 20, 1);
const std::string k_archive_b = archive_of(4 << 20, 2);

// libcurl's receive block as the library sets it: a reset may cost at most
// this many bytes sent twice.
constexpr std::size_t k_receive_block = 512 * 1024;

// What the server does with one request for the archive.
enum class Fault {
  none,
  reset,         // the body breaks off with a reset at `at` of the file
  short_body,    // the body ends (orderly close) at `at`, short of its length
  status,        // answers `status` with a small error page
  ignore_range,  // serves the whole file with 200, whatever was asked
  change_file,   // the file becomes the other one (new ETag and date) first
  wrong_range,   // a 206 that starts at 0, not where it was asked
  unsatisfiable, // 416 to any range
  splice,        // the file becomes the other one, and the range is served from it whatever If-Range says
  bare_206       // the range is served, but the 206 names no file: no ETag, no Last-Modified
};

struct Step {
  Fault fault = Fault::none;
  double at = 0;               // fraction of the whole file
  int status = 0;              // for Fault::status
  std::string retry_after;     // for Fault::status, "" for none
  Fault then = Fault::none;    // a second fault in the same answer (change_file, then a reset)
};

Step reset_at(double at) {
  Step s;
  s.fault = Fault::reset;
  s.at = at;
  return s;
}
Step short_at(double at) {
  Step s;
  s.fault = Fault::short_body;
  s.at = at;
  return s;
}
Step answer(int status, const std::string &retry_after = "") {
  Step s;
  s.fault = Fault::status;
  s.status = status;
  s.retry_after = retry_after;
  return s;
}
Step just(Fault fault) {
  Step s;
  s.fault = fault;
  return s;
}

// Validators the server sends with the file.
enum class Validators { strong_tag, weak_tag_and_date, long_tag_and_date, date_only, none };

// What the server sent for one request of the archive.
struct Sent {
  int status;
  std::string range, if_range;  // as asked
  std::size_t first = 0;        // file offset of the first body byte
  std::size_t body = 0;         // body bytes written
};

class ReleaseServer {
 public:
  explicit ReleaseServer(std::vector<Step> plan, Validators validators = Validators::strong_tag)
      : plan_(std::move(plan)), validators_(validators) {}

  void answer(const RawRequest &req, RawConnection &c) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (req.target == k_sums_path) {
      ++sums_requests_;
      if (no_sums_) {
        lock.unlock();
        c.send("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        return;
      }
      if (!sums_statuses_.empty()) {
        const int status = sums_statuses_.front();
        sums_statuses_.erase(sums_statuses_.begin());
        lock.unlock();
        c.send("HTTP/1.1 " + std::to_string(status) + " Busy\r\nContent-Length: 4\r\nConnection: close\r\n\r\nbusy");
        return;
      }
      const std::string body = digest_of(sums_for_b_ ? k_archive_b : k_archive_a) + "  node-v1.0.0-win-x64.zip\n";
      lock.unlock();
      c.send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
      return;
    }
    if (req.target != k_archive_path) {
      lock.unlock();
      c.send("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      return;
    }
    const Step step = requests_ < plan_.size() ? plan_[requests_] : Step{};
    ++requests_;
    if (step.fault == Fault::change_file || step.fault == Fault::splice) current_b_ = !current_b_;
    const std::string &file = current_b_ ? k_archive_b : k_archive_a;
    const std::string tag = current_b_ ? "\"b-2\"" : "\"a-1\"";
    const std::string date = current_b_ ? "Tue, 02 Jan 2024 10:00:00 GMT" : "Mon, 01 Jan 2024 10:00:00 GMT";
    Sent sent{200, req.header("range"), req.header("if-range")};
    std::string head;
    if (step.fault == Fault::status) {
      sent.status = step.status;
      head = "HTTP/1.1 " + std::to_string(step.status) + " Trouble\r\nContent-Length: 7\r\nConnection: close\r\n";
      if (!step.retry_after.empty()) head += "Retry-After: " + step.retry_after + "\r\n";
      sent_.push_back(sent);
      lock.unlock();
      c.send(head + "\r\ntrouble");
      return;
    }
    std::string validator_lines;
    if (validators_ == Validators::strong_tag) validator_lines = "ETag: " + tag + "\r\n";
    if (validators_ == Validators::weak_tag_and_date) validator_lines = "ETag: W/" + tag + "\r\nLast-Modified: " + date + "\r\n";
    if (validators_ == Validators::long_tag_and_date) {
      validator_lines = "ETag: \"" + std::string(300, 't') + "\"\r\nLast-Modified: " + date + "\r\n";
    }
    if (validators_ == Validators::date_only) validator_lines = "Last-Modified: " + date + "\r\n";
    // A range is honoured when If-Range names the file as it is now (or,
    // by a server that ignores If-Range, always).
    std::size_t first = 0;
    const bool asked = sent.range.rfind("bytes=", 0) == 0;
    const bool same =
        sent.if_range == (validators_ == Validators::strong_tag ? tag : date) || step.fault == Fault::splice;
    if (asked && same && step.fault != Fault::ignore_range) {
      first = std::stoul(sent.range.substr(6));
      if (step.fault == Fault::unsatisfiable) {
        sent.status = 416;
        sent_.push_back(sent);
        lock.unlock();
        c.send("HTTP/1.1 416 Range Not Satisfiable\r\nContent-Range: bytes */" + std::to_string(file.size()) +
               "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        return;
      }
      if (step.fault == Fault::wrong_range) first = 0;
      if (step.fault == Fault::bare_206) validator_lines.clear();
      sent.status = 206;
      head = "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes " + std::to_string(first) + "-" +
             std::to_string(file.size() - 1) + "/" + std::to_string(file.size()) + "\r\n";
    } else {
      head = "HTTP/1.1 200 OK\r\n";
    }
    head += validator_lines + "Content-Length: " + std::to_string(file.size() - first) + "\r\nConnection: close\r\n\r\n";
    sent.first = first;
    const Fault cut = step.fault == Fault::change_file ? step.then : step.fault;
    std::size_t end = file.size();
    if (cut == Fault::reset || cut == Fault::short_body) end = std::max(first, static_cast<std::size_t>(step.at * file.size()));
    sent_.push_back(sent);
    const std::size_t index = sent_.size() - 1;
    lock.unlock();
    const bool ok = c.send(head);
    const std::size_t before = c.sent();
    if (ok) c.send(file.substr(first, end - first));
    lock.lock();
    sent_[index].body = c.sent() - before;
    lock.unlock();
    if (cut == Fault::reset) c.reset();
  }

  std::vector<Sent> sent() {
    std::lock_guard<std::mutex> lock(mutex_);
    return sent_;
  }
  int sums_requests() {
    std::lock_guard<std::mutex> lock(mutex_);
    return sums_requests_;
  }
  void sums_answer_first(std::vector<int> statuses) {
    std::lock_guard<std::mutex> lock(mutex_);
    sums_statuses_ = std::move(statuses);
  }
  void sums_for_new_file(bool b) {
    std::lock_guard<std::mutex> lock(mutex_);
    sums_for_b_ = b;
  }
  // The release publishes no checksum list (404).
  void no_sums() {
    std::lock_guard<std::mutex> lock(mutex_);
    no_sums_ = true;
  }

 private:
  std::mutex mutex_;
  std::vector<Step> plan_;
  Validators validators_;
  std::size_t requests_ = 0;
  bool current_b_ = false;
  bool sums_for_b_ = false;
  bool no_sums_ = false;
  int sums_requests_ = 0;
  std::vector<int> sums_statuses_;
  std::vector<Sent> sent_;
};

struct ProgressLog {
  std::vector<double> percents;
  static void record(void *log, double percent, double rate) {
    static_cast<ProgressLog *>(log)->percents.push_back(percent);
    EXPECT_GE(rate, 0.0);
  }
  // How often the percentage went down during the download, whose reports
  // end with the first 100 (the unpacking's follow).
  int drops() const {
    int n = 0;
    for (std::size_t i = 1; i < percents.size() && percents[i - 1] < 100.0; ++i) n += percents[i] < percents[i - 1];
    return n;
  }
};

class RetryTest : public zel_test::StorageRootTest {
 protected:
  void TearDown() override {
    zel::testing::set_release_base_url(nullptr);
    StorageRootTest::TearDown();
  }
  std::string archive() const { return root("downloads/node-v1.0.0-win-x64.zip"); }
  // The names of the parts kept in R/downloads.
  std::vector<std::string> kept_parts() const {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto &e : fs::directory_iterator(root("downloads"), ec)) {
      const std::string name = e.path().filename().string();
      if (name.rfind(".zel-part-", 0) == 0) out.push_back(name);
    }
    return out;
  }

  zel_test::RecordedWaits waits_;
};

// The waits between attempts: 0.25 s, 1 s and 4 s, each within 25 %.
void expect_backoff(const std::vector<double> &waits) {
  static constexpr double k_base[] = {0.25, 1.0, 4.0};
  ASSERT_LE(waits.size(), 3u);
  for (std::size_t i = 0; i < waits.size(); ++i) {
    EXPECT_GE(waits[i], k_base[i] * 0.75) << i;
    EXPECT_LE(waits[i], k_base[i] * 1.25) << i;
  }
}

struct InstallCase {
  const char *what;
  std::vector<Step> plan;
  Validators validators;
  std::string message;            // "" when the install succeeds
  std::vector<int> statuses;      // of the archive's requests, in order
  std::vector<bool> ranged;       // whether each asked for a range
  std::vector<double> waits;      // exact waits; empty: the backoff's, one fewer than the requests
  bool new_file = false;          // the file that ends up installed is the second one
  bool restarted = false;         // the body was taken again from its start
  bool no_list = false;           // no checksum list is published: nothing but the resume keeps the file whole
};

TEST_F(RetryTest, ArchiveDownloadsRetryAndResume) {
  const std::size_t size = k_archive_a.size();
  const InstallCase cases[] = {
      {"a reset after 30 %, then the rest", {reset_at(0.3)}, Validators::strong_tag, "", {200, 206}, {false, true}, {}},
      {"a reset at 5 %, then the rest", {reset_at(0.05)}, Validators::strong_tag, "", {200, 206}, {false, true}, {}},
      {"a reset at 95 %, then the rest", {reset_at(0.95)}, Validators::strong_tag, "", {200, 206}, {false, true}, {}},
      {"a body short of its length, then the rest", {short_at(0.6)}, Validators::strong_tag, "", {200, 206},
       {false, true}, {}},
      {"a weak tag names no file, nor does the date beside it: again from zero", {reset_at(0.3)},
       Validators::weak_tag_and_date, "", {200, 200}, {false, false}, {}, false, true},
      {"a tag too long to send back, beside a date: again from zero", {reset_at(0.3)},
       Validators::long_tag_and_date, "", {200, 200}, {false, false}, {}, false, true},
      {"nothing names the file: again from zero", {reset_at(0.3)}, Validators::none, "", {200, 200},
       {false, false}, {}, false, true},
      {"a reset on every attempt",
       {reset_at(0.1), reset_at(0.2), reset_at(0.3), reset_at(0.4)},
       Validators::strong_tag, after_attempts(curl_failed(CURLE_RECV_ERROR), 4), {200, 206, 206, 206},
       {false, true, true, true}, {}},
      {"503 twice, then 200", {answer(503), answer(503)}, Validators::strong_tag, "",
       {503, 503, 200}, {false, false, false}, {}},
      {"Retry-After: 1 is honoured", {answer(503, "1")}, Validators::strong_tag, "", {503, 200},
       {false, false}, {1.0}},
      {"Retry-After: 3600 ends at once", {answer(503, "3600")}, Validators::strong_tag,
       "HTTP response code: 503", {503}, {false}, {}},
      {"a 429 with Retry-After: 0 mid-resume", {reset_at(0.5), answer(429, "0")},
       Validators::strong_tag, "", {200, 429, 206}, {false, true, true}, {-1, 0.0}},
      {"the range is ignored: again from zero", {reset_at(0.3), just(Fault::ignore_range)}, Validators::strong_tag, "",
       {200, 200}, {false, true}, {}, false, true},
      {"another range than asked: again from zero, at once", {reset_at(0.3), just(Fault::wrong_range)},
       Validators::strong_tag, "", {200, 206, 200}, {false, true, false}, {-1, 0.0}, false, true},
      {"416: again from zero, at once", {reset_at(0.3), just(Fault::unsatisfiable)}, Validators::strong_tag, "",
       {200, 416, 200}, {false, true, false}, {-1, 0.0}, false, true},
      {"the file changed: the new one whole", {reset_at(0.3), just(Fault::change_file)}, Validators::strong_tag, "",
       {200, 200}, {false, true}, {}, true, true},
      {"the file changed, by its date", {reset_at(0.3), just(Fault::change_file)}, Validators::date_only, "",
       {200, 200}, {false, true}, {}, true, true},
      // A server that ignores If-Range answers the range of the new file: its
      // 206 names another file than the one begun, so it is never appended.
      {"the file changed under a 206 with another tag: again from zero, at once",
       {reset_at(0.3), just(Fault::splice)}, Validators::strong_tag, "", {200, 206, 200}, {false, true, false},
       {-1, 0.0}, true, true, true},
      {"the file changed under a 206 with another date: again from zero, at once",
       {reset_at(0.3), just(Fault::splice)}, Validators::date_only, "", {200, 206, 200}, {false, true, false},
       {-1, 0.0}, true, true, true},
      {"a 206 that names no file: again from zero, at once", {reset_at(0.3), just(Fault::bare_206)},
       Validators::strong_tag, "", {200, 206, 200}, {false, true, false}, {-1, 0.0}, false, true},
      {"404: one request", {answer(404)}, Validators::strong_tag, "HTTP response code: 404", {404}, {false},
       {}},
  };
  for (const InstallCase &c : cases) {
    SCOPED_TRACE(c.what);
    ReleaseServer release(c.plan, c.validators);
    release.sums_for_new_file(c.new_file);
    if (c.no_list) release.no_sums();
    zel_test::ScriptedServer server([&](const RawRequest &req, RawConnection &conn) { release.answer(req, conn); });
    zel::testing::set_release_base_url(server.url().c_str());
    waits_.clear();
    fs::remove_all(root("versions/v1.0.0"));
    fs::remove(archive());
    ProgressLog progress;

    const int rc = zel_install("1.0.0", ProgressLog::record, &progress);
    const std::vector<Sent> sent = release.sent();
    if (c.message.empty()) {
      ASSERT_EQ(rc, 0) << zel_last_error();
      // The file and the digest are those of the whole archive, however
      // its bytes arrived.
      EXPECT_TRUE(read_file(archive()) == (c.new_file ? k_archive_b : k_archive_a));
      EXPECT_EQ(read_file(root("versions/v1.0.0/node.exe")), "MZ");
      ASSERT_FALSE(progress.percents.empty());
      EXPECT_NE(std::find(progress.percents.begin(), progress.percents.end(), 100.0), progress.percents.end());
      // Monotone over the whole file across a resume; a restart may go back
      // once (to 0, when the first attempt got to report at all).
      EXPECT_LE(progress.drops(), c.restarted ? 1 : 0);
    } else {
      EXPECT_EQ(rc, -1);
      EXPECT_EQ(zel_last_error(), c.message);
      // What arrived of a file that can be resumed stays, as a part.
      const bool begun = c.validators == Validators::strong_tag &&
                         std::any_of(sent.begin(), sent.end(), [](const Sent &x) { return x.status == 200 && x.body > 0; });
      EXPECT_EQ(kept_parts().size(), begun ? 1u : 0u);
      for (const std::string &part : kept_parts()) fs::remove(root("downloads/" + part));
      EXPECT_TRUE(fs::is_empty(root("downloads")));
      EXPECT_FALSE(zel_test::exists(root("versions/v1.0.0")));
    }
    ASSERT_EQ(sent.size(), c.statuses.size());
    std::size_t body = 0;
    std::size_t file_end = 0;  // where the file stood after each answer
    for (std::size_t i = 0; i < sent.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(sent[i].status, c.statuses[i]);
      EXPECT_EQ(!sent[i].range.empty(), c.ranged[i]) << sent[i].range;
      if (sent[i].status == 200 || sent[i].status == 206) body += sent[i].body;
      if (c.ranged[i]) {
        // The rest from where the file ended, for the file as first served.
        EXPECT_EQ(sent[i].range, "bytes=" + std::to_string(file_end) + "-");
        EXPECT_EQ(sent[i].if_range, c.validators == Validators::strong_tag ? "\"a-1\"" : "Mon, 01 Jan 2024 10:00:00 GMT");
      }
      if (sent[i].status == 200) file_end = sent[i].body;
      if (sent[i].status == 206) file_end = sent[i].first + sent[i].body;
    }
    if (c.message.empty() && !c.restarted) {
      // A resume costs at most one receive block of bytes sent twice.
      EXPECT_LT(body - size, k_receive_block) << body;
    }
    if (c.waits.empty()) {
      EXPECT_EQ(waits_.seconds().size(), sent.size() - 1);
      expect_backoff(waits_.seconds());
    } else {
      ASSERT_EQ(waits_.seconds().size(), c.waits.size());
      for (std::size_t i = 0; i < c.waits.size(); ++i) {
        if (c.waits[i] >= 0) {
          EXPECT_EQ(waits_.seconds()[i], c.waits[i]) << i;
        }
      }
    }
  }
}

TEST_F(RetryTest, ThePublishedChecksumDecidesWhatAChangedFileIs) {
  // The file changed after the list was fetched: the new file arrives whole,
  // and the old digest refuses it.
  ReleaseServer release({reset_at(0.3), just(Fault::change_file)});
  zel_test::ScriptedServer server([&](const RawRequest &req, RawConnection &conn) { release.answer(req, conn); });
  zel::testing::set_release_base_url(server.url().c_str());
  EXPECT_EQ(zel_install("1.0.0", nullptr, nullptr), -1);
  EXPECT_EQ(zel_last_error(), "Checksum mismatch for " + archive() + ": expected " + digest_of(k_archive_a) +
                                  ", got " + digest_of(k_archive_b));
  EXPECT_TRUE(fs::is_empty(root("downloads")));
  EXPECT_FALSE(zel_test::exists(root("versions/v1.0.0")));
}

TEST_F(RetryTest, TheChecksumListAndTheIndexRetryToo) {
  ReleaseServer release({});
  release.sums_answer_first({503, 502});
  zel_test::ScriptedServer server([&](const RawRequest &req, RawConnection &conn) { release.answer(req, conn); });
  zel::testing::set_release_base_url(server.url().c_str());
  ASSERT_EQ(zel_install("1.0.0", nullptr, nullptr), 0) << zel_last_error();
  EXPECT_EQ(release.sums_requests(), 3);
  expect_backoff(waits_.seconds());
  EXPECT_EQ(waits_.seconds().size(), 2u);

  // The index: an overloaded server, then the listing; no trace is left of
  // the failed attempts.
  waits_.clear();
  int requests = 0;
  zel_test::HttpServer index;
  index.routes().Get("/dist/index.json", [&](const httplib::Request &, httplib::Response &res) {
    if (++requests < 3) {
      res.status = requests == 1 ? 500 : 504;
      return;
    }
    res.set_content(R"([{"version":"v1.0.0","lts":false}])", "application/json");
  });
  index.start();
  zel::testing::set_release_base_url(index.url().c_str());
  zel::set_error("%s", "earlier failure");
  EXPECT_STREQ(zel_list_remote_json(0), R"([{"version":"v1.0.0","lts":false}])");
  EXPECT_STREQ(zel_last_error(), "earlier failure");
  EXPECT_EQ(requests, 3);
  EXPECT_EQ(waits_.seconds().size(), 2u);
}

TEST_F(RetryTest, AServerNeverReachedGetsOneQuickRetry) {
  zel_test::RefusingPort refusing;
  zel::testing::set_release_base_url(refusing.url().c_str());
  const std::string refused = after_attempts(curl_failed(CURLE_COULDNT_CONNECT), 2);
  const struct {
    const char *what;
    bool stale_cache;
  } rows[] = {{"no cache", false}, {"a stale cache", true}};
  for (const auto &row : rows) {
    SCOPED_TRACE(row.what);
    waits_.clear();
    if (row.stale_cache) {
      zel_test::write_file(root("index_cache.json"), R"([{"version":"v1.0.0","lts":false}])");
      const time_t old = time(nullptr) - 7200;
      utimbuf times{old, old};
      ASSERT_EQ(utime(root("index_cache.json").c_str(), &times), 0);
      EXPECT_STREQ(zel_list_remote_json(0), R"([{"version":"v1.0.0","lts":false}])");
      EXPECT_EQ(zel_last_error(), refused);
    } else {
      EXPECT_STREQ(zel_list_remote_json(0), "[]");
      EXPECT_EQ(zel_last_error(), "Failed to open index cache: " + root("index_cache.json"));
    }
    // One retry, after a quarter of a second at most plus its jitter.
    ASSERT_EQ(waits_.seconds().size(), 1u);
    expect_backoff(waits_.seconds());
  }
  // An install asks for the checksum list and the archive: one retry each.
  waits_.clear();
  EXPECT_EQ(zel_install("1.0.0", nullptr, nullptr), -1);
  EXPECT_EQ(zel_last_error(), refused);
  EXPECT_EQ(waits_.seconds().size(), 2u);
}

// A refresh that meets a failing server while a stale cache can answer
// makes at most two attempts, the second after about a quarter of a second,
// so that the stale listing comes at once; without a cache that can answer,
// the full policy stays.
TEST_F(RetryTest, AStaleCacheThatCanAnswerShortensTheRefresh) {
  const std::string index = R"([{"version":"v1.0.0","lts":false}])";
  enum class Answer { reset, busy };
  const struct {
    const char *what;
    const char *cache;  // the stale cache's content, null for none
    Answer answer;
    int requests;
    std::string listing, message;  // message "" : a reset's, after `requests` attempts
  } rows[] = {
      {"resets, a stale cache", index.c_str(), Answer::reset, 2, index, ""},
      {"resets, no cache", nullptr, Answer::reset, 4, "[]", "Failed to open index cache: " + root("index_cache.json")},
      {"resets, a stale cache that is no index", "<html>", Answer::reset, 4, "[]", "Failed to parse index JSON"},
      {"503 with Retry-After: 3, a stale cache", index.c_str(), Answer::busy, 1, index, "HTTP response code: 503"},
      {"503 with Retry-After: 3, no cache", nullptr, Answer::busy, 4, "[]",
       "Failed to open index cache: " + root("index_cache.json")},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.what);
    std::atomic<int> requests{0};
    zel_test::ScriptedServer server([&](const RawRequest &, RawConnection &c) {
      ++requests;
      if (row.answer == Answer::busy) {
        c.send("HTTP/1.1 503 Busy\r\nRetry-After: 3\r\nContent-Length: 4\r\nConnection: close\r\n\r\nbusy");
      } else if (c.send("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" + std::string(3000, '['))) {
        c.reset();
      }
    });
    zel::testing::set_release_base_url(server.url().c_str());
    fs::remove(root("index_cache.json"));
    if (row.cache) {
      zel_test::write_file(root("index_cache.json"), row.cache);
      const time_t old = time(nullptr) - 7200;
      utimbuf times{old, old};
      ASSERT_EQ(utime(root("index_cache.json").c_str(), &times), 0);
    }
    waits_.clear();
    EXPECT_EQ(zel_list_remote_json(0), row.listing);
    EXPECT_EQ(requests.load(), row.requests);
    const std::string message = zel_last_error();
    if (row.message.empty()) {
      EXPECT_EQ(message.rfind("curl failed: ", 0), 0u) << message;
      EXPECT_NE(message.find(" (after " + std::to_string(row.requests) + " attempts)"), std::string::npos) << message;
    } else {
      EXPECT_EQ(message, row.message);
    }
    if (row.answer == Answer::busy && row.requests > 1) {
      EXPECT_EQ(waits_.seconds(), (std::vector<double>{3.0, 3.0, 3.0}));
    } else {
      ASSERT_EQ(waits_.seconds().size(), static_cast<std::size_t>(row.requests - 1));
      expect_backoff(waits_.seconds());
    }
  }
}

// The policy by itself: which failures it retries, how often, how long.
TEST(RetryPolicy, AttemptsAndWaits) {
  using zel::failure_kind;
  const struct {
    const char *what;
    std::vector<failure_kind> failures;
    long retry_after;
    int attempts;  // when the policy stops
    bool brief = false;
  } rows[] = {
      {"transient, four times", {failure_kind::transient, failure_kind::transient, failure_kind::transient,
                                 failure_kind::transient}, -1, 4},
      {"permanent at once", {failure_kind::permanent}, -1, 1},
      {"never reached: one retry", {failure_kind::unreached, failure_kind::unreached}, -1, 2},
      {"reached once, then gone: the usual count",
       {failure_kind::transient, failure_kind::unreached, failure_kind::unreached, failure_kind::unreached}, -1, 4},
      {"a long Retry-After ends it", {failure_kind::transient}, 11, 1},
      {"the longest honoured Retry-After", {failure_kind::transient, failure_kind::transient, failure_kind::transient,
                                            failure_kind::transient}, 10, 4},
      {"brief: one retry", {failure_kind::transient, failure_kind::transient, failure_kind::transient}, -1, 2, true},
      {"brief: one retry when never reached", {failure_kind::unreached, failure_kind::unreached}, -1, 2, true},
      {"brief: Retry-After: 0 is honoured", {failure_kind::transient, failure_kind::transient}, 0, 2, true},
      {"brief: any longer Retry-After ends it", {failure_kind::transient}, 1, 1, true},
      {"brief: permanent at once", {failure_kind::permanent}, -1, 1, true},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.what);
    zel::retry_policy policy(row.brief);
    std::size_t i = 0;
    double wait = -1;
    while (i < row.failures.size() && policy.next(row.failures[i], row.retry_after, false, &wait)) {
      if (row.retry_after >= 0) {
        EXPECT_EQ(wait, static_cast<double>(row.retry_after));
      }
      ++i;
    }
    EXPECT_EQ(policy.attempts(), row.attempts);
  }
  for (int attempt = 1; attempt <= 3; ++attempt) {
    const double base = attempt == 1 ? 0.25 : attempt == 2 ? 1.0 : 4.0;
    double least = 1e9, most = 0;
    for (int i = 0; i < 2000; ++i) {
      const double w = zel::retry_wait(attempt);
      least = std::min(least, w);
      most = std::max(most, w);
    }
    // Jitter spreads the waits over most of +/-25 % and never beyond.
    EXPECT_GE(least, base * 0.75);
    EXPECT_LE(most, base * 1.25);
    EXPECT_LT(least, base * 0.8);
    EXPECT_GT(most, base * 1.2);
  }
}

// What names the entity a 200 began, and which 206 is its rest.
TEST(ResumeValidators, OnlyAStrongTagOrADateAloneNameAFile) {
  const std::string date = "Mon, 01 Jan 2024 10:00:00 GMT";
  const struct {
    const char *what;
    std::string etag, last_modified;
    std::string validator;  // "" none: no resume
  } of_200[] = {
      {"a strong tag", "\"a-1\"", date, "\"a-1\""},
      {"a date alone", "", date, date},
      {"a weak tag, and the date beside it", "W/\"a-1\"", date, ""},
      {"a malformed tag", "a-1", date, ""},
      {"nothing", "", "", ""},
  };
  for (const auto &row : of_200) {
    SCOPED_TRACE(row.what);
    char validator[zel::k_max_validator + 1] = "unchanged";
    EXPECT_EQ(zel::resume_validator(row.etag.c_str(), row.last_modified.c_str(), validator), !row.validator.empty());
    EXPECT_EQ(validator, row.validator);
  }

  const std::string range = "bytes 100-999/1000";
  const struct {
    const char *what;
    std::string content_range, etag, last_modified, validator;
    bool continues;
  } of_206[] = {
      {"the same tag", range, "\"a-1\"", "", "\"a-1\"", true},
      {"the same date, no tag", range, "", date, date, true},
      {"the same date beside a weak tag", range, "W/\"b\"", date, date, true},
      {"another tag", range, "\"b-2\"", date, "\"a-1\"", false},
      {"another date", range, "", "Tue, 02 Jan 2024 10:00:00 GMT", date, false},
      {"a tag where a date was sent", range, "\"a-1\"", date, date, false},
      {"a weak tag where it was sent strong", range, "W/\"a-1\"", "", "\"a-1\"", false},
      {"no validator at all", range, "", "", "\"a-1\"", false},
      {"nothing was sent", range, "", "", "", false},
      {"another start", "bytes 0-999/1000", "\"a-1\"", "", "\"a-1\"", false},
      {"another total", "bytes 100-1999/2000", "\"a-1\"", "", "\"a-1\"", false},
      {"short of the end", "bytes 100-998/1000", "\"a-1\"", "", "\"a-1\"", false},
      {"an unknown total", "bytes 100-999/*", "\"a-1\"", "", "\"a-1\"", false},
      {"more after it", range + " x", "\"a-1\"", "", "\"a-1\"", false},
  };
  for (const auto &row : of_206) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(zel::resume_continues(row.content_range.c_str(), row.etag.c_str(), row.last_modified.c_str(), 100, 1000,
                                    row.validator.c_str()),
              row.continues);
  }
}

TEST(RetryPolicy, RetryAfterIsTakenInDeltaSecondsOnly) {
  const struct {
    const char *value;
    long seconds;
  } rows[] = {
      {"1", 1}, {" 10 ", 10}, {"0", 0}, {"3600", 3600}, {"99999999999999999999", 86400},
      {"", -1}, {"-1", -1}, {"1.5", -1}, {"Wed, 21 Oct 2015 07:28:00 GMT", -1}, {"5s", -1},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.value);
    EXPECT_EQ(zel::parse_retry_after(row.value, std::strlen(row.value)), row.seconds);
  }
}

TEST(RetryPolicy, WhatIsTransient) {
  for (long status : {408L, 429L, 500L, 502L, 503L, 504L}) EXPECT_TRUE(zel::transient_status(status)) << status;
  for (long status : {200L, 206L, 304L, 400L, 401L, 403L, 404L, 410L, 416L, 501L, 505L}) {
    EXPECT_FALSE(zel::transient_status(status)) << status;
  }
  using zel::failure_kind;
  EXPECT_EQ(zel::classify_transfer(CURLE_COULDNT_CONNECT, false), failure_kind::unreached);
  EXPECT_EQ(zel::classify_transfer(CURLE_COULDNT_RESOLVE_HOST, false), failure_kind::unreached);
  EXPECT_EQ(zel::classify_transfer(CURLE_OPERATION_TIMEDOUT, false), failure_kind::unreached);
  EXPECT_EQ(zel::classify_transfer(CURLE_OPERATION_TIMEDOUT, true), failure_kind::transient);
  EXPECT_EQ(zel::classify_transfer(CURLE_RECV_ERROR, true), failure_kind::transient);
  EXPECT_EQ(zel::classify_transfer(CURLE_PARTIAL_FILE, true), failure_kind::transient);
  EXPECT_EQ(zel::classify_transfer(CURLE_GOT_NOTHING, true), failure_kind::transient);
  for (CURLcode code : {CURLE_PEER_FAILED_VERIFICATION, CURLE_SSL_CACERT_BADFILE, CURLE_WRITE_ERROR,
                        CURLE_TOO_MANY_REDIRECTS, CURLE_UNSUPPORTED_PROTOCOL, CURLE_URL_MALFORMAT}) {
    EXPECT_EQ(zel::classify_transfer(code, true), failure_kind::permanent) << code;
  }
}

}  // namespace

namespace {

// An archive download that ends early keeps what arrived, and the next
// installation continues it under the same rules as a retry does: a 206
// only when the validator still names the file, otherwise from zero. The
// kept part is hashed before the rest arrives, so the digest is the whole
// file's either way.
TEST_F(RetryTest, AnArchiveThatEndedEarlyIsContinuedByTheNextInstallation) {
  const std::size_t size = k_archive_a.size();
  enum class End { retries_used_up, callback_stopped };
  enum class Meanwhile { nothing, seven_days, record_gone };
  const struct {
    const char *what;
    End end;
    Step next;                 // the next installation's first answer
    Meanwhile meanwhile;
    std::vector<int> statuses;  // of the next installation's requests
    bool new_file;
  } cases[] = {
      {"retries used up: the rest", End::retries_used_up, just(Fault::none), Meanwhile::nothing, {206}, false},
      {"a callback stopped it: the rest", End::callback_stopped, just(Fault::none), Meanwhile::nothing, {206}, false},
      {"the file changed meanwhile: the new one whole", End::retries_used_up, just(Fault::change_file),
       Meanwhile::nothing, {200}, true},
      {"a server that ignores If-Range: its 206 of the new file is never appended", End::retries_used_up,
       just(Fault::splice), Meanwhile::nothing, {206, 200}, true},
      {"the range is ignored: the whole file", End::retries_used_up, just(Fault::ignore_range), Meanwhile::nothing,
       {200}, false},
      {"seven days later the part is gone: from zero", End::retries_used_up, just(Fault::none),
       Meanwhile::seven_days, {200}, false},
      {"a part whose record is gone: from zero", End::retries_used_up, just(Fault::none), Meanwhile::record_gone,
       {200}, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<Step> plan;
    if (c.end == End::retries_used_up) plan = {reset_at(0.2), reset_at(0.3), reset_at(0.4), reset_at(0.5)};
    plan.push_back(c.end == End::callback_stopped ? Step{} : c.next);
    if (c.end == End::callback_stopped) plan.push_back(c.next);
    ReleaseServer release(plan);
    zel_test::ScriptedServer server([&](const RawRequest &req, RawConnection &conn) { release.answer(req, conn); });
    zel::testing::set_release_base_url(server.url().c_str());
    fs::remove_all(root("versions/v1.0.0"));
    fs::remove(archive());

    // The first installation ends early.
    struct Stop {
      static void at_half(void *, double percent, double) {
        if (percent >= 50.0) throw std::runtime_error("stopped");
      }
    };
    EXPECT_EQ(zel_install("1.0.0", c.end == End::callback_stopped ? Stop::at_half : nullptr, nullptr), -1);
    const std::size_t first_requests = release.sent().size();
    const std::vector<std::string> parts = kept_parts();
    ASSERT_EQ(parts.size(), 1u);
    const std::string part = root("downloads/" + parts[0]);
    const auto held = static_cast<std::size_t>(fs::file_size(part));
    ASSERT_GT(held, 0u);
    ASSERT_LE(held, size);
    // A callback may stop a body that has all arrived: then nothing is left
    // to ask for.
    const std::vector<int> statuses = held == size ? std::vector<int>{} : c.statuses;
    EXPECT_TRUE(read_file(part) == k_archive_a.substr(0, held));
    if (c.meanwhile == Meanwhile::seven_days) {
      zel::testing::set_part_clock(std::time(nullptr) + zel::k_part_max_age_s);
    }
    if (c.meanwhile == Meanwhile::record_gone) {
      ASSERT_EQ(removexattr(part.c_str(), zel::k_part_attribute), 0);
    }

    // The next one continues it, or starts again.
    release.sums_for_new_file(c.new_file);
    waits_.clear();
    const int rc = zel_install("1.0.0", nullptr, nullptr);
    zel::testing::set_part_clock(0);
    ASSERT_EQ(rc, 0) << zel_last_error();
    EXPECT_TRUE(read_file(archive()) == (c.new_file ? k_archive_b : k_archive_a));
    EXPECT_TRUE(kept_parts().empty());
    const std::vector<Sent> sent = release.sent();
    ASSERT_EQ(sent.size() - first_requests, statuses.size());
    for (std::size_t i = 0; i < statuses.size(); ++i) {
      const Sent &s = sent[first_requests + i];
      EXPECT_EQ(s.status, statuses[i]) << i;
      if (i > 0) continue;
      if (c.meanwhile == Meanwhile::nothing) {
        // The first request names the kept part.
        EXPECT_EQ(s.range, "bytes=" + std::to_string(held) + "-");
        EXPECT_EQ(s.if_range, "\"a-1\"");
      } else {
        EXPECT_EQ(s.range, "");
      }
    }
    if (statuses == std::vector<int>{206}) {
      EXPECT_EQ(sent[first_requests].first, held);
    }
  }
}

}  // namespace

namespace {

// A body begun on one mirror goes on on the next only where the validator
// still names it there; elsewhere it is taken whole from that mirror.
TEST_F(RetryTest, AResumeMovesToAnotherMirrorOnlyWhenTheValidatorMatchesThere) {
  const struct {
    const char *what;
    bool same_file;
  } cases[] = {{"the same file on the next mirror: the rest from there", true},
               {"another file on the next mirror: the whole of it from there", false}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    ReleaseServer first({reset_at(0.3), reset_at(0.4)});
    ReleaseServer second({c.same_file ? Step{} : just(Fault::change_file)});
    first.sums_for_new_file(!c.same_file);
    zel_test::ScriptedServer first_server([&](const RawRequest &req, RawConnection &conn) { first.answer(req, conn); });
    zel_test::ScriptedServer second_server(
        [&](const RawRequest &req, RawConnection &conn) { second.answer(req, conn); });
    const std::string mirrors = first_server.url() + "/dist " + second_server.url() + "/dist";
    setenv("KESTAVOR_ZEL_MIRROR", mirrors.c_str(), 1);
    fs::remove_all(root("versions/v1.0.0"));
    fs::remove(archive());
    const int rc = zel_install("1.0.0", nullptr, nullptr);
    unsetenv("KESTAVOR_ZEL_MIRROR");
    ASSERT_EQ(rc, 0) << zel_last_error();
    EXPECT_TRUE(read_file(archive()) == (c.same_file ? k_archive_a : k_archive_b));
    // One retry on the first, then the next mirror, asked for the rest.
    ASSERT_EQ(first.sent().size(), 2u);
    const std::vector<Sent> sent = second.sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].range, "bytes=" + std::to_string(first.sent()[1].first + first.sent()[1].body) + "-");
    EXPECT_EQ(sent[0].if_range, "\"a-1\"");
    EXPECT_EQ(sent[0].status, c.same_file ? 206 : 200);
  }
}

}  // namespace
