// Archives checked against their release's SHASUMS256.txt: the lines that
// count, the digest of fresh and kept archives, and every answer that leaves
// an installation unverified.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>
#include <sys/xattr.h>

#include "core.hpp"
#include "http_server.hpp"
#include "kestavor-zel.h"
#include "retry_waits.hpp"
#include "sha256_hex.hpp"
#include "signature.hpp"
#include "storage_root.hpp"
#include "sums.hpp"
#include "temp_dir.hpp"
#include "testing.hpp"
#include "zip_builder.hpp"

using zel_test::exists;
using zel_test::read_file;
using zel_test::write_file;
using zel_test::sha256_hex;
using zel_test::ZipBuilder;

namespace {

constexpr char k_name[] = "node-v20.11.1-win-x64.zip";
constexpr char k_archive_path[] = "/dist/v20.11.1/node-v20.11.1-win-x64.zip";
constexpr char k_sums_path[] = "/dist/v20.11.1/SHASUMS256.txt";
constexpr char k_sig_path[] = "/dist/v20.11.1/SHASUMS256.txt.sig";
constexpr char k_asc_path[] = "/dist/v20.11.1/SHASUMS256.txt.asc";

// The inner cast matters because std::toupper is undefined for a negative char value.
std::string upper(std::string s) {
  for (char &c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// A well-formed digest that belongs to none of the archives here. Decoy lines carry it, so a
// parser that picks the wrong line returns a visibly wrong digest.
const std::string k_other_digest = sha256_hex("something else");

// Here d is the digest that must be found and o one that must not be. Most malformed rows start
// with a good line for other.zip, which makes the text count as a list: the expected answer is
// then 0, not -1.
TEST(ChecksumList, OnlyAnExactNameOnAWellFormedLineCounts) {
  const std::string d = sha256_hex("archive");
  const std::string o = k_other_digest;
  const std::string name = k_name;
  // The result is 1 when the archive's line is found, 0 when the text has well-formed lines but
  // none for the archive, and -1 when no line is well formed. Callers depend on the last two being
  // distinct: 0 stops an installation, -1 lets it go on unverified.
  const struct {
    std::string text;
    int result;
    std::string digest;  // when found
  } rows[] = {
      {d + "  " + name + "\n", 1, d},
      {d + " *" + name + "\n", 1, d},
      {d + "  *" + name, 1, d},
      {d + "\t" + name + "\r\n", 1, d},
      {upper(d) + "  " + name + "\n", 1, d},
      {o + "  other.zip\n" + d + "  " + name + "\n" + o + "  " + name + "\n", 1, d},  // the first line counts
      // Decoys: other names that contain it, and lines that are not of the form.
      {o + "  old/" + name + "\n" + o + "  x" + name + "\n" + o + "  " + name + ".sig\n", 0, ""},
      {o + "  " + name + " \n", 0, ""},
      {o + "  **" + name + "\n", 0, ""},
      {o + "  other.zip\n" + d.substr(1) + "  " + name + "\n", 0, ""},
      {o + "  other.zip\n" + d + "0  " + name + "\n", 0, ""},
      {o + "  other.zip\n" + d + name + "\n", 0, ""},
      {o + "  other.zip\n  " + d + "  " + name + "\n", 0, ""},
      {o + "  other.zip\n" + d.substr(0, 63) + "g  " + name + "\n", 0, ""},
      // No line of the form at all: no checksum list.
      {"", -1, ""},
      {"<html><body>Sign in to the network</body></html>", -1, ""},
      {d + "\n" + d + "  \n" + d + "  *\n", -1, ""},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.text);
    // Room for 64 digits and the terminating null. The starting text makes a call that returns 1
    // without writing a digest fail the comparison below.
    char hex[65] = "unchanged";
    EXPECT_EQ(zel::find_checksum(row.text, k_name, hex), row.result);
    if (row.result == 1) {
      EXPECT_EQ(hex, row.digest);
    }
  }
}

TEST(Sha256, MatchesLibcryptoInOneCallAndInPieces) {
  const std::string data(3 << 20, 'z');
  zel::sha256 digest;
  ASSERT_TRUE(digest.start());
  for (std::size_t at = 0; at < data.size(); at += 100000) {
    // The last piece is shorter: 3145728 bytes make 31 pieces of 100000 and one of 45728, and
    // without std::min the last call would read past the end of the string.
    digest.update(data.data() + at, std::min<std::size_t>(100000, data.size() - at));
  }
  char hex[65];
  ASSERT_TRUE(digest.finish(hex));
  EXPECT_EQ(hex, sha256_hex(data));
  EXPECT_FALSE(digest.finish(hex));  // a digest is finished once
  // Starting and finishing with no update must give the digest of no bytes. The expected value is
  // a literal, so this check does not depend on sha256_hex.
  zel::sha256 empty;
  ASSERT_TRUE(empty.start());
  ASSERT_TRUE(empty.finish(hex));
  EXPECT_STREQ(hex, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

// The ring wraps around several times, blocks arrive in pieces that do not
// line up with its buffers, and a pipe dropped unfinished still ends its
// thread.
TEST(Sha256Pipe, GivesTheDigestOfEveryByteFedInOrder) {
  std::string data(5 << 20, '\0');
  // The first term repeats every 256 bytes; the second shifts the pattern by one every 4099 bytes.
  // Byte 0 and byte 256 are both 0, but byte 8192 is 2 - 1 = 1, so blocks that are swapped, lost
  // or fed twice change the digest.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + i / 4099);
  // The sizes give 5 calls of 1 MiB, 53 calls of which the last has 42724 bytes, and 1280 calls of
  // 4 KiB.
  for (const std::size_t piece : {std::size_t{1} << 20, std::size_t{100003}, std::size_t{4096}}) {
    SCOPED_TRACE(piece);
    zel::sha256_pipe pipe;
    ASSERT_TRUE(pipe.start());
    for (std::size_t at = 0; at < data.size(); at += piece) {
      // The static feed takes the pipe as its first argument, while the dropped pipe below is fed
      // through the member update, so both ways in are exercised.
      zel::sha256_pipe::feed(&pipe, data.data() + at, std::min(piece, data.size() - at));
    }
    char hex[65];
    ASSERT_TRUE(pipe.finish(hex));
    EXPECT_EQ(hex, sha256_hex(data));
  }
  zel::sha256_pipe empty;
  ASSERT_TRUE(empty.start());
  char hex[65];
  ASSERT_TRUE(empty.finish(hex));
  EXPECT_EQ(hex, sha256_hex(""));

  // Declared after data, so it is destroyed first and the bytes it was given outlive it. A
  // destructor that waited for a finish that never comes would hang the test here.
  zel::sha256_pipe dropped;
  ASSERT_TRUE(dropped.start());
  dropped.update(data.data(), data.size());
}

using Handler = std::function<void(const httplib::Request &, httplib::Response &)>;

// A release server whose answers the test sets path by path; it records
// every request.
class SumsTest : public zel_test::StorageRootTest {
 protected:
  // By default the good archive is served and the checksum list is a 404, because only the archive
  // gets a handler. A test that wants verification has to call serve_sums itself.
  void SetUp() override {
    StorageRootTest::SetUp();
    server_.routes().Get(".*", [this](const httplib::Request &req, httplib::Response &res) {
      // The handler is copied out under the lock and run after it is released. A slow answer then
      // blocks nobody, and a handler may use the fixture's locking methods without deadlocking on
      // the non-recursive mutex.
      Handler handler;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        // Recorded before the lookup, so requests that end in a 404 appear in paths() too.
        requests_.push_back(req);
        if (auto it = handlers_.find(req.path); it != handlers_.end()) handler = it->second;
      }
      if (handler) {
        handler(req, res);
      } else {
        res.status = 404;
      }
    });
    server_.start();
    zel::testing::set_release_base_url(server_.url().c_str());
    serve_archive(k_good);
  }
  void TearDown() override {
    // The URL belongs to this fixture's server, which goes away with the fixture, so the library
    // must not keep using it in later tests.
    zel::testing::set_release_base_url(nullptr);
    StorageRootTest::TearDown();
  }

  // Replaces any earlier handler for the path. The server is already running when tests call this,
  // hence the lock; a change applies from the next request on.
  void handle(const std::string &path, Handler handler) {
    std::lock_guard<std::mutex> lock(mutex_);
    handlers_[path] = std::move(handler);
  }
  void serve(const std::string &path, const std::string &body, int status = 200) {
    // Body and status are captured by value because the handler outlives this call and its
    // arguments.
    handle(path, [body, status](const httplib::Request &, httplib::Response &res) {
      res.status = status;
      res.set_content(body, "application/octet-stream");
    });
  }
  void serve_archive(const std::string &bytes) { serve(k_archive_path, bytes); }
  void serve_sums(const std::string &text) { serve(k_sums_path, text); }
  // A checksum list as the release server publishes it, with digest for the
  // archive among the other builds.
  static std::string sums_with(const std::string &digest) {
    // The archive's line is the second of three, so a parser that looks only at the first or last
    // line gets the other digest.
    return k_other_digest + "  node-v20.11.1-darwin-arm64.tar.gz\n" + digest + "  " + k_name + "\n" +
           k_other_digest + "  node-v20.11.1.tar.xz\n";
  }
  // Returns a copy made under the lock, in the order of arrival. A caller that already holds
  // mutex_ must not call it.
  std::vector<std::string> paths() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> out;
    for (const auto &req : requests_) out.push_back(req.path);
    return out;
  }
  void clear_requests() {
    std::lock_guard<std::mutex> lock(mutex_);
    requests_.clear();
  }

  std::string archive() const { return root("downloads/") + k_name; }
  std::string version_dir() const { return root("versions/v20.11.1"); }
  std::string sums_url() const { return server_.url() + k_sums_path; }
  // Both digests are expected in lowercase, even where the list gives them in uppercase.
  std::string mismatch(const std::string &expected, const std::string &got) const {
    return "Checksum mismatch for " + archive() + ": expected " + expected + ", got " + got;
  }
  // Checks the unpacked file and the kept archive, as a successful installation leaves both.
  void expect_installed() {
    EXPECT_EQ(read_file(version_dir() + "/node.exe"), "MZ good");
    EXPECT_EQ(read_file(archive()), k_good);
  }
  void expect_nothing_installed() {
    EXPECT_FALSE(exists(version_dir()));
    // An empty directory also rules out a partly unpacked tree left under some other name.
    EXPECT_TRUE(std::filesystem::is_empty(root("versions")));
  }

  static const std::string k_good;
  static const std::string k_bad;

  zel_test::RecordedWaits waits_;  // retries are taken at once
  std::mutex mutex_;
  std::map<std::string, Handler> handlers_;
  std::vector<httplib::Request> requests_;
  // Last, so that it stops before what its handlers touch goes away.
  zel_test::HttpServer server_;
};

// Both archives are valid and hold the same entry name with contents of equal length. The bad one
// would unpack without complaint, so only the digest can tell them apart.
const std::string SumsTest::k_good = ZipBuilder().file("node-v20.11.1-win-x64/node.exe", "MZ good").bytes();
const std::string SumsTest::k_bad = ZipBuilder().file("node-v20.11.1-win-x64/node.exe", "MZ evil").bytes();

TEST_F(SumsTest, AMatchingArchiveIsInstalledFreshOrKept) {
  serve_sums(sums_with(sha256_hex(k_good)));
  zel::set_error("%s", "earlier failure");
  ASSERT_EQ(zel_install("20.11.1", nullptr, nullptr), 0) << zel_last_error();
  expect_installed();
  EXPECT_EQ(paths(), (std::vector<std::string>{k_sums_path, k_sig_path, k_asc_path, k_archive_path}));

  // The archive kept is hashed in place of a download.
  std::filesystem::remove_all(version_dir());
  ASSERT_EQ(zel_install("20.11.1", nullptr, nullptr), 0) << zel_last_error();
  expect_installed();
  EXPECT_EQ(paths(), (std::vector<std::string>{k_sums_path, k_sig_path, k_asc_path, k_archive_path, k_sums_path, k_sig_path, k_asc_path}));
  EXPECT_STREQ(zel_last_error(), "earlier failure");

  // The checksum list is asked for exactly as the archive is.
  std::lock_guard<std::mutex> lock(mutex_);
  auto headers = [](const httplib::Request &req) {
    std::multimap<std::string, std::string> out;
    for (const auto &[name, value] : req.headers) {
      if (name.rfind("REMOTE_", 0) != 0 && name.rfind("LOCAL_", 0) != 0) out.emplace(name, value);
    }
    return out;
  };
  EXPECT_EQ(headers(requests_[0]), headers(requests_[1]));
}

TEST_F(SumsTest, AFreshArchiveThatDiffersIsDeletedAndFetchedAgainOnceTheServerIsMended) {
  serve_archive(k_bad);
  serve_sums(sums_with(sha256_hex(k_good)));
  EXPECT_EQ(zel_install("20.11.1", nullptr, nullptr), -1);
  EXPECT_EQ(zel_last_error(), mismatch(sha256_hex(k_good), sha256_hex(k_bad)));
  expect_nothing_installed();
  EXPECT_TRUE(std::filesystem::is_empty(root("downloads")));

  serve_archive(k_good);
  ASSERT_EQ(zel_install("20.11.1", nullptr, nullptr), 0) << zel_last_error();
  expect_installed();
  EXPECT_EQ(paths(), (std::vector<std::string>{k_sums_path, k_sig_path, k_asc_path, k_archive_path, k_sums_path, k_sig_path, k_asc_path, k_archive_path}));
}

TEST_F(SumsTest, ATamperedKeptArchiveIsDeletedAndTheNextCallDownloadsIt) {
  serve_sums(sums_with(upper(sha256_hex(k_good))));
  write_file(archive(), k_bad);
  EXPECT_EQ(zel_install("20.11.1", nullptr, nullptr), -1);
  EXPECT_EQ(zel_last_error(), mismatch(sha256_hex(k_good), sha256_hex(k_bad)));
  expect_nothing_installed();
  EXPECT_FALSE(exists(archive()));

  ASSERT_EQ(zel_install("20.11.1", nullptr, nullptr), 0) << zel_last_error();
  expect_installed();
  EXPECT_EQ(paths(), (std::vector<std::string>{k_sums_path, k_sig_path, k_asc_path, k_sums_path, k_sig_path, k_asc_path, k_archive_path}));
}

TEST_F(SumsTest, ABinaryModeLineCountsLikeAnyOther) {
  for (const std::string sep : {" *", "  *", "\t"}) {
    SCOPED_TRACE(sep);
    // The bad list comes first. Its failure deletes the archive, so the good pass downloads it
    // again and leaves it for the next separator, whose bad pass then checks a kept archive.
    for (const bool good : {false, true}) {
      std::filesystem::remove_all(version_dir());
      serve_sums(k_other_digest + sep + "x" + k_name + "\r\n" + sha256_hex(good ? k_good : k_bad) + sep + k_name + "\r\n");
      EXPECT_EQ(zel_install("20.11.1", nullptr, nullptr), good ? 0 : -1) << zel_last_error();
      if (!good) {
        // The roles are reversed here: the archive is the good one and the list is wrong, so the
        // bad archive's digest is the expected one.
        EXPECT_EQ(zel_last_error(), mismatch(sha256_hex(k_bad), sha256_hex(k_good)));
      }
    }
  }
}

TEST_F(SumsTest, AListWithoutTheArchiveFailsBeforeAnyDownload) {
  const std::string decoys = k_other_digest + "  old/" + k_name + "\n" + k_other_digest + "  x" + k_name + "\n" +
                             k_other_digest + "  " + k_name + ".sig\n";
  serve_sums(decoys);
  const std::string message = std::string("No checksum for ") + k_name + " in " + sums_url();
  EXPECT_EQ(zel_install("20.11.1", nullptr, nullptr), -1);
  EXPECT_EQ(zel_last_error(), message);
  EXPECT_EQ(paths(), (std::vector<std::string>{k_sums_path, k_sig_path, k_asc_path}));
  EXPECT_TRUE(std::filesystem::is_empty(root("downloads")));
  expect_nothing_installed();

  // A kept archive stays.
  write_file(archive(), k_good);
  EXPECT_EQ(zel_install("20.11.1", nullptr, nullptr), -1);
  EXPECT_EQ(zel_last_error(), message);
  EXPECT_EQ(read_file(archive()), k_good);
  expect_nothing_installed();

  // A redirect is followed as for the archive, to whatever list it leads;
  // the message names the URL asked for.
  serve("/dist/v20.9.0/SHASUMS256.txt", k_other_digest + "  node-v20.9.0-win-x64.zip\n");
  handle(k_sums_path, [](const httplib::Request &, httplib::Response &res) {
    res.set_redirect("/dist/v20.9.0/SHASUMS256.txt", 302);
  });
  EXPECT_EQ(zel_install("20.11.1", nullptr, nullptr), -1);
  EXPECT_EQ(zel_last_error(), message);
}

// Whatever is no published checksum list leaves the installation as it was
// before lists existed: the wrong digest in a list that does not count must
// not refuse the archive.
TEST_F(SumsTest, AnswersThatAreNoChecksumListLeaveTheArchiveUnverified) {
  // This list would refuse the good archive. An answer below that carries it and is wrongly taken
  // as a list turns the installation into a checksum mismatch.
  const std::string wrong = sums_with(sha256_hex(k_bad));
  std::string oversized = wrong;
  while (oversized.size() <= zel::k_sums_limit) oversized += k_other_digest + "  filler.zip\n";
  const struct {
    const char *what;
    Handler handler;
  } rows[] = {
      {"404", nullptr},
      {"500", [&](const httplib::Request &, httplib::Response &res) {
         // The body is a well-formed list, so the status alone has to disqualify it.
         res.status = 500;
         res.set_content(wrong, "text/plain");
       }},
      {"over 1 MiB", [&](const httplib::Request &, httplib::Response &res) { res.set_content(oversized, "text/plain"); }},
      {"a page that is no list", [](const httplib::Request &, httplib::Response &res) {
         res.set_content("<html><body>Sign in to the network</body></html>", "text/html");
       }},
      {"a redirect to a page that is no list", [](const httplib::Request &, httplib::Response &res) {
         res.set_redirect("/portal.html", 302);
       }},
      {"a redirect that is refused", [](const httplib::Request &, httplib::Response &res) {
         res.set_redirect("ftp://127.0.0.1/SHASUMS256.txt", 302);
       }},
  };
  serve("/portal.html", "<html>portal</html>");
  for (const auto &row : rows) {
    SCOPED_TRACE(row.what);
    // A row without a handler stands for a missing list: the entry left by an earlier test step is
    // erased so that the path gives a 404.
    if (row.handler) {
      handle(k_sums_path, row.handler);
    } else {
      std::lock_guard<std::mutex> lock(mutex_);
      handlers_.erase(k_sums_path);
    }
    // The fresh pass comes first and leaves the archive that the kept pass then uses.
    for (const bool kept : {false, true}) {
      SCOPED_TRACE(kept ? "kept" : "fresh");
      std::filesystem::remove_all(version_dir());
      if (!kept) std::filesystem::remove(archive());
      zel::set_error("%s", "earlier failure");
      ASSERT_EQ(zel_install("20.11.1", nullptr, nullptr), 0) << zel_last_error();
      expect_installed();
      // The unusable list must not show up as an error of an installation that succeeded.
      EXPECT_STREQ(zel_last_error(), "earlier failure");
    }
  }
}

TEST_F(SumsTest, AKeptArchiveIsInstalledWithTheServerGone) {
  write_file(archive(), k_good);
  zel_test::RefusingPort refusing;
  // Replaces the URL set in SetUp. With no list to be had, the kept archive is installed
  // unverified, and no download is needed.
  zel::testing::set_release_base_url(refusing.url().c_str());
  ASSERT_EQ(zel_install("20.11.1", nullptr, nullptr), 0) << zel_last_error();
  expect_installed();
}

TEST_F(SumsTest, TheChecksumListMakesNoProgressCalls) {
  serve_sums(sums_with(sha256_hex(k_good)));
  write_file(archive(), k_good);
  struct Log {
    std::vector<std::pair<double, double>> calls;
    // Static, so that it can be passed as a plain function pointer; the log itself comes back
    // through the first argument.
    static void record(void *self, double percent, double rate) {
      static_cast<Log *>(self)->calls.emplace_back(percent, rate);
    }
  } log;
  ASSERT_EQ(zel_install("20.11.1", Log::record, &log), 0) << zel_last_error();
  // With the archive kept there is no download to report, so a progress call made while fetching
  // the list would appear as an extra pair.
  EXPECT_EQ(log.calls, (std::vector<std::pair<double, double>>{{100.0, 0.0}}));  // the one entry unpacked
}

// Run by the test below in a process of its own, under the OpenSSL
// configuration that the environment gives it: installs v20.11.1 into the
// root ZEL_CHILD_ROOT from the server ZEL_CHILD_URL, and writes the result,
// the last error and the version's record into ZEL_CHILD_OUT, a line each.
TEST(UnverifiableDigestChild, DISABLED_Install) {
  const char *root = std::getenv("ZEL_CHILD_ROOT");
  const char *url = std::getenv("ZEL_CHILD_URL");
  const char *out = std::getenv("ZEL_CHILD_OUT");
  ASSERT_TRUE(root && url && out);
  zel::testing::set_release_base_url(url);
  zel_init(root);
  const int rc = zel_install("20.11.1", nullptr, nullptr);
  char record[256] = "(none)";
  const std::string version = std::string(root) + "/versions/v20.11.1";
  const ssize_t n = getxattr(version.c_str(), zel::k_verified_attribute, record, sizeof record - 1);
  if (n >= 0) record[n] = '\0';
  write_file(out, std::to_string(rc) + "\n" + zel_last_error() + "\n" + record + "\n");
}

// Under an OpenSSL configuration whose providers offer no SHA-256 the
// digest cannot even begin: an archive that a published list names is then
// never installed, whether it matches or not, fresh or kept, and nothing is
// recorded as verified. Without a list nothing needs a digest.
TEST_F(SumsTest, ADigestThatCannotRunNeverVerifies) {
  const std::string config = tmp_ / "base-only.cnf";
  write_file(config,
             "openssl_conf = openssl_init\n[openssl_init]\nproviders = provider_sect\n"
             "[provider_sect]\nbase = base_sect\n[base_sect]\nactivate = 1\n");
  const std::string cannot = "Failed to compute the SHA-256 of " + archive() +
                             ": libcrypto could not begin it (check that OPENSSL_CONF loads a provider of SHA-256)";
  const struct {
    const char *what;
    std::string served, kept;  // the archive served, and the one kept ("" none)
    bool list;
    int rc;
    std::string message, record;
  } rows[] = {
      {"a fresh archive that differs from its line", k_bad, "", true, -1, cannot, "(none)"},
      {"a fresh archive that matches its line", k_good, "", true, -1, cannot, "(none)"},
      {"a kept archive that differs from its line", k_good, k_bad, true, -1, cannot, "(none)"},
      {"no checksum list", k_good, "", false, 0, "", zel::verification_texts::k_no_list},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.what);
    std::filesystem::remove_all(root());
    zel_cleanup();
    zel_init(root().c_str());
    serve_archive(row.served);
    if (row.list) {
      serve_sums(sums_with(sha256_hex(k_good)));
    } else {
      std::lock_guard<std::mutex> lock(mutex_);
      handlers_.erase(k_sums_path);
    }
    if (!row.kept.empty()) write_file(archive(), row.kept);
    clear_requests();
    const std::string out = tmp_ / "child.out";
    std::filesystem::remove(out);
    const std::string command = "OPENSSL_CONF='" + config + "' ZEL_CHILD_ROOT='" + root() + "' ZEL_CHILD_URL='" +
                                server_.url() + "' ZEL_CHILD_OUT='" + out + "' '" + program_invocation_name +
                                "' --gtest_also_run_disabled_tests --gtest_filter=UnverifiableDigestChild.DISABLED_Install"
                                " >'" + std::string(tmp_ / "child.log") + "' 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0) << read_file(tmp_ / "child.log");
    EXPECT_EQ(read_file(out), std::to_string(row.rc) + "\n" + row.message + "\n" + row.record + "\n");
    // An archive that cannot be checked is not even asked for.
    const std::vector<std::string> asked = paths();
    EXPECT_EQ(std::count(asked.begin(), asked.end(), k_archive_path), row.rc == 0 && row.kept.empty() ? 1 : 0);
    if (row.rc != 0) {
      expect_nothing_installed();
      // A kept archive that could not be checked stays for a later try; a
      // fresh one is not kept.
      if (row.kept.empty()) {
        EXPECT_TRUE(std::filesystem::is_empty(root("downloads")));
      } else {
        EXPECT_EQ(read_file(archive()), row.kept);
      }
    }
  }
}

}  // namespace
