// Downloads into files against real loopback servers: the status table,
// redirects and the protocols they may lead to, stalled and refused
// connections, TLS verification, the request as the server sees it, the
// progress reports, and the proxy and certificate settings of the
// environment, through a loopback proxy and private certificate authorities.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <ctime>
#include <mutex>
#include <set>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "core.hpp"
#include "download.hpp"
#include "download_messages.hpp"
#include "download_part.hpp"
#include "forward_proxy.hpp"
#include "http_server.hpp"
#include "retry_waits.hpp"
#include "temp_dir.hpp"
#include "testing.hpp"
#include "tls_certificate.hpp"

using zel_test::exists;
using zel_test::HttpServer;
using zel_test::read_file;
using zel_test::RefusingPort;
using zel_test::TempDir;
using zel_test::write_file;

using zel_test::after_attempts;
using zel_test::curl_failed;

namespace {


// Every call of the progress callback, in order; the log is the user data.
struct ProgressLog {
  std::vector<std::pair<double, double>> calls;  // percent, rate

  // Static, so that it converts to the plain function pointer a C-style callback takes; the log
  // travels in user_data.
  static void record(void *user_data, double percent, double rate) {
    static_cast<ProgressLog *>(user_data)->calls.emplace_back(percent, rate);
  }
};

// The letters repeat after 26 bytes, so a lost or misplaced piece changes the contents unless the
// shift is a multiple of 26. Byte 999, for example, is 'a' + 11 = 'l'.
std::string pattern(std::size_t size) {
  std::string body(size, '\0');
  for (std::size_t i = 0; i < size; ++i) body[i] = static_cast<char>('a' + i % 26);
  return body;
}

// At namespace scope, because the server's content providers still refer to the bodies after the
// route handler has returned.
const std::string k_body = pattern(1000);
const std::string k_big_body = pattern(4 << 20);

// Serves body with its length announced, in pieces of at most piece bytes.
void serve_in_pieces(httplib::Response &res, const std::string &body, std::size_t piece) {
  // The server calls the provider with the current offset until the whole length is written.
  // Capturing body by reference requires a string that outlives the response. With 4 MiB and 64
  // KiB pieces this takes at least 64 calls.
  res.set_content_provider(body.size(), "application/octet-stream",
                           [&body, piece](std::size_t offset, std::size_t length, httplib::DataSink &sink) {
                             return sink.write(body.data() + offset, std::min(length, piece));
                           });
}

class DownloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    httplib::Server &r = server_.routes();
    // Sees a request ahead of routing, redirect hops included: /twice counts three, for itself,
    // /found and /ok. Unhandled passes the request on to its route; Handled would end it here.
    r.set_pre_routing_handler([this](const httplib::Request &req, httplib::Response &) {
      std::lock_guard<std::mutex> lock(mutex_);
      ++hits_;
      last_request_ = req;
      return httplib::Server::HandlerResponse::Unhandled;
    });
    r.Get("/ok", [](const httplib::Request &, httplib::Response &res) {
      res.set_content(k_body, "application/octet-stream");
    });
    r.Get("/chunked", [](const httplib::Request &, httplib::Response &res) {
      // offset is the number of bytes sent so far: pieces of 300, 300, 300 and 100 reach 1000,
      // then done() ends the body. The client gets no length to compute a percentage from.
      res.set_chunked_content_provider("application/octet-stream", [](std::size_t offset, httplib::DataSink &sink) {
        if (offset < k_body.size()) return sink.write(k_body.data() + offset, std::min<std::size_t>(300, k_body.size() - offset));
        sink.done();
        return true;
      });
    });
    r.Get("/big", [](const httplib::Request &, httplib::Response &res) { serve_in_pieces(res, k_big_body, 64 << 10); });
    r.Get("/moved", [](const httplib::Request &, httplib::Response &res) { res.set_redirect("/ok", 301); });
    r.Get("/found", [](const httplib::Request &, httplib::Response &res) { res.set_redirect("/ok", 302); });
    r.Get("/twice", [](const httplib::Request &, httplib::Response &res) { res.set_redirect("/found", 302); });
    r.Get("/loop", [](const httplib::Request &, httplib::Response &res) { res.set_redirect("/loop", 302); });
    // The target port refuses connections, so a client that followed the redirect would report a
    // failed connection instead of an unsupported protocol.
    r.Get("/to-ftp", [this](const httplib::Request &, httplib::Response &res) {
      res.set_redirect("ftp://127.0.0.1:" + std::to_string(refusing_.port()) + "/index.json", 302);
    });
    r.Get("/missing", [](const httplib::Request &, httplib::Response &res) {
      res.status = 404;
      res.set_content("<html><body><h1>404 Not Found</h1></body></html>", "text/html");
    });
    r.Get("/no-content", [](const httplib::Request &, httplib::Response &res) { res.status = 204; });
    r.Get("/partial", [](const httplib::Request &, httplib::Response &res) {
      res.status = 206;
      res.set_header("Content-Range", "bytes 0-99/1000");
      res.set_content(k_body.substr(0, 100), "application/octet-stream");
    });
    r.Get("/error", [](const httplib::Request &, httplib::Response &res) {
      res.status = 500;
      res.set_content("internal error", "text/plain");
    });
    // Announces 1000 bytes, sends 500 and closes the connection.
    r.Get("/truncated", [](const httplib::Request &, httplib::Response &res) {
      // After the first piece the offset is 500, so the provider returns false and the response
      // ends with the announced length unmet.
      res.set_content_provider(k_body.size(), "application/octet-stream",
                               [](std::size_t offset, std::size_t, httplib::DataSink &sink) {
                                 return offset == 0 && sink.write(k_body.data(), 500);
                               });
    });
    r.Get("/stall-before-headers", [this](const httplib::Request &, httplib::Response &res) {
      // Blocks inside the handler, before a status line exists, so the client waits with no
      // response at all.
      server_.stall();
      res.set_content(k_body, "application/octet-stream");
    });
    // Sends the headers and 1 byte of 1000, then nothing.
    r.Get("/stall-mid-body", [this](const httplib::Request &, httplib::Response &res) {
      res.set_content_provider(k_body.size(), "application/octet-stream",
                               [this](std::size_t offset, std::size_t, httplib::DataSink &sink) {
                                 if (offset == 0) return sink.write(k_body.data(), 1);
                                 // Reached with offset 1; the false afterwards ends the response
                                 // once the stall is over.
                                 server_.stall();
                                 return false;
                               });
    });
    server_.start();
  }

  void TearDown() override {
    // Both settings are process-wide, and TearDown runs even after a failed ASSERT, so no later
    // test inherits a short timeout or an extra trusted certificate.
    zel::testing::set_transfer_limits(nullptr);
    zel::testing::set_trusted_certificates(nullptr);
  }

  int hits() {
    std::lock_guard<std::mutex> lock(mutex_);
    return hits_;
  }
  // Returns a copy, so the caller can inspect it without holding the lock.
  httplib::Request last_request() {
    std::lock_guard<std::mutex> lock(mutex_);
    return last_request_;
  }

  TempDir tmp_;
  const std::string dest_ = tmp_ / "download";
  RefusingPort refusing_;
  zel_test::RecordedWaits waits_;  // retries are taken at once
  HttpServer server_;
  std::mutex mutex_;
  int hits_ = 0;
  httplib::Request last_request_;
};

// With any, the reports are not checked: a failed transfer may or may not have produced some
// before it ended.
enum class Progress { any, none, reaches_100 };

struct StatusCase {
  const char *path;
  int result;
  std::string message;  // empty: none recorded
  std::string body;     // the file afterwards, on success
  Progress progress;
};

TEST_F(DownloadTest, OnlyACompleteFinal200KeepsTheFile) {
  const StatusCase cases[] = {
      {"/ok", 0, "", k_body, Progress::reaches_100},
      {"/chunked", 0, "", k_body, Progress::none},
      {"/moved", 0, "", k_body, Progress::reaches_100},
      {"/found", 0, "", k_body, Progress::reaches_100},
      {"/twice", 0, "", k_body, Progress::reaches_100},
      {"/missing", -1, "HTTP response code: 404", "", Progress::any},
      {"/no-content", -1, "HTTP response code: 204", "", Progress::any},
      {"/partial", -1, "HTTP response code: 206", "", Progress::any},
      {"/error", -1, after_attempts("HTTP response code: 500", 4), "", Progress::any},
      {"/truncated", -1, after_attempts(curl_failed(CURLE_PARTIAL_FILE), 4), "", Progress::any},
      {"/loop", -1, curl_failed(CURLE_TOO_MANY_REDIRECTS), "", Progress::any},
      // Redirects lead to HTTP and HTTPS only.
      {"/to-ftp", -1, curl_failed(CURLE_UNSUPPORTED_PROTOCOL), "", Progress::any},
  };
  for (const StatusCase &c : cases) {
    SCOPED_TRACE(c.path);
    // Whatever stands at the destination is replaced, and gone after a failure.
    write_file(dest_, "an earlier file");
    zel::set_error("%s", "earlier failure");
    ProgressLog progress;
    const std::string url = server_.url() + c.path;
    EXPECT_EQ(zel::http_download_to_file(url.c_str(), dest_.c_str(), ProgressLog::record, &progress), c.result);
    EXPECT_EQ(zel::s_last_error, c.message.empty() ? "earlier failure" : c.message);
    if (c.result == 0) {
      EXPECT_EQ(read_file(dest_), c.body);
    } else {
      EXPECT_FALSE(exists(dest_));
    }
    if (c.progress == Progress::none) {
      EXPECT_TRUE(progress.calls.empty());
    }
    if (c.progress == Progress::reaches_100) {
      ASSERT_FALSE(progress.calls.empty());
      EXPECT_EQ(progress.calls.back().first, 100.0);
    }
  }
}

TEST_F(DownloadTest, ProgressIsMonotoneAndReaches100OnAKnownLength) {
  ProgressLog progress;
  const std::string url = server_.url() + "/big";
  ASSERT_EQ(zel::http_download_to_file(url.c_str(), dest_.c_str(), ProgressLog::record, &progress), 0)
      << zel::s_last_error;
  EXPECT_EQ(read_file(dest_), k_big_body);
  ASSERT_FALSE(progress.calls.empty());
  double previous = 0.0;
  // Equal neighbours are allowed, since libcurl may report the same state repeatedly. The finite
  // check catches a rate divided by zero elapsed time.
  for (const auto &[percent, rate] : progress.calls) {
    EXPECT_GE(percent, previous);
    EXPECT_LE(percent, 100.0);
    EXPECT_TRUE(std::isfinite(rate) && rate >= 0.0) << rate;
    previous = percent;
  }
  EXPECT_EQ(progress.calls.back().first, 100.0);
}

TEST_F(DownloadTest, RequestIsAPlainGetWithTheLibrarysUserAgent) {
  const std::string url = server_.url() + "/ok";
  ASSERT_EQ(zel::http_download_to_file(url.c_str(), dest_.c_str(), nullptr, nullptr), 0) << zel::s_last_error;
  const httplib::Request req = last_request();
  EXPECT_EQ(req.method, "GET");
  EXPECT_EQ(req.path, "/ok");
  EXPECT_EQ(req.get_header_value("User-Agent"), "kestavor-zel/1.0");
  // Nothing is added besides the User-Agent: no content encodings, no
  // conditional or range requests.
  std::set<std::string> names;
  // httplib stores the connection's addresses and ports as REMOTE_ and LOCAL_ entries among the
  // headers; the client never sent them. The remaining names are compared exactly, so an added
  // Accept-Encoding or Range would fail.
  for (const auto &[name, value] : req.headers) {
    if (name.rfind("REMOTE_", 0) != 0 && name.rfind("LOCAL_", 0) != 0) names.insert(name);
  }
  EXPECT_EQ(names, (std::set<std::string>{"Accept", "Host", "User-Agent"}));
}

TEST_F(DownloadTest, FailuresBeforeAnyTransferLeaveNoFile) {
  const std::string ok = server_.url() + "/ok";
  const std::string no_dir = tmp_ / "no-such-directory/download";
  EXPECT_EQ(zel::http_download_to_file(ok.c_str(), no_dir.c_str(), nullptr, nullptr), -1);
  EXPECT_EQ(zel::s_last_error, "fopen failed for " + no_dir);
  EXPECT_EQ(hits(), 0);

  const struct {
    std::string url;
    std::string message;
  } cases[] = {
      {refusing_.url() + "/ok", after_attempts(curl_failed(CURLE_COULDNT_CONNECT), 2)},
      // Only HTTP and HTTPS are spoken at all.
      {"file:///etc/hostname", curl_failed(CURLE_UNSUPPORTED_PROTOCOL)},
      {"ftp://127.0.0.1:" + std::to_string(refusing_.port()) + "/x", curl_failed(CURLE_UNSUPPORTED_PROTOCOL)},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.url);
    write_file(dest_, "an earlier file");
    EXPECT_EQ(zel::http_download_to_file(c.url.c_str(), dest_.c_str(), nullptr, nullptr), -1);
    EXPECT_EQ(zel::s_last_error, c.message);
    EXPECT_FALSE(exists(dest_));
  }
}

TEST_F(DownloadTest, AStalledServerEndsTheTransfer) {
  // The library's own bounds allow a minute of silence; here one second.
  zel::transfer_limits limits = zel::k_transfer_limits;
  limits.low_speed_time_s = 1;
  zel::testing::set_transfer_limits(&limits);
  for (const char *path : {"/stall-before-headers", "/stall-mid-body"}) {
    SCOPED_TRACE(path);
    const std::string url = server_.url() + path;
    EXPECT_EQ(zel::http_download_to_file(url.c_str(), dest_.c_str(), nullptr, nullptr), -1);
    EXPECT_EQ(zel::s_last_error, after_attempts(curl_failed(CURLE_OPERATION_TIMEDOUT), 4));
    EXPECT_FALSE(exists(dest_));
  }
}

// A libcurl that refuses the request's bounds (here a redirect limit below
// its -1, unlimited) transfers nothing, also where an attempt sets its range
// and headers after them: the first attempt on a kept part, and the first
// on the next mirror, whose set-up fails once the first mirror's retry has
// begun its wait.
TEST_F(DownloadTest, BoundsThatLibcurlRefusesEndTheRequestUnsent) {
  zel::transfer_limits refused = zel::k_transfer_limits;
  refused.max_redirects = -2;
  // Takes no wait; the first one sets the refused bounds.
  struct RefuseAtFirstWait {
    const zel::transfer_limits *limits;
    int waits = 0;
    static void wait(void *self, double) {
      auto *r = static_cast<RefuseAtFirstWait *>(self);
      if (r->waits++ == 0) zel::testing::set_transfer_limits(r->limits);
    }
  };
  enum class Where { kept_part, whole_part, next_mirror };
  const struct {
    const char *what;
    Where where;
    int hits;             // requests that reached the server
    std::string message;  // the recorded failure; none when the part is whole
  } cases[] = {
      {"the first attempt on a kept part", Where::kept_part, 0, curl_failed(CURLE_BAD_FUNCTION_ARGUMENT)},
      {"a kept part that is already whole", Where::whole_part, 0, ""},
      {"the first attempt on the next mirror", Where::next_mirror, 2,
       curl_failed(CURLE_BAD_FUNCTION_ARGUMENT) + " at 127.0.0.1:" + std::to_string(server_.port()) +
           ", the last of 2 mirrors"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    RefuseAtFirstWait refuse{&refused};
    zel::testing::set_retry_wait(&RefuseAtFirstWait::wait, &refuse);
    const int before = hits();
    const std::string error = server_.url() + "/error";
    const std::string big = server_.url() + "/big";
    const char *mirrors[] = {error.c_str(), big.c_str()};
    zel::part_record part;
    zel::download_options options;
    options.resumable = true;
    if (c.where != Where::next_mirror) {
      const std::size_t held = c.where == Where::whole_part ? k_big_body.size() : 1000;
      write_file(dest_, k_big_body.substr(0, held));
      std::snprintf(part.url, sizeof part.url, "%s", big.c_str());
      std::snprintf(part.validator, sizeof part.validator, "%s", "\"big-1\"");
      part.total = static_cast<long long>(k_big_body.size());
      part.written = static_cast<long long>(held);
      options.resume_part = &part;
      zel::testing::set_transfer_limits(&refused);
    }
    const zel::url_list urls = c.where == Where::next_mirror ? zel::url_list(mirrors, 2) : zel::url_list(big.c_str());
    const int rc = zel::http_download(urls, dest_.c_str(), nullptr, nullptr, options);
    zel::testing::set_transfer_limits(nullptr);
    zel::testing::set_retry_wait(nullptr, nullptr);
    EXPECT_EQ(hits() - before, c.hits);
    if (c.message.empty()) {
      EXPECT_EQ(rc, 0) << zel::s_last_error;
      EXPECT_TRUE(read_file(dest_) == k_big_body);
      std::filesystem::remove(dest_);
    } else {
      EXPECT_EQ(rc, -1);
      EXPECT_EQ(zel::s_last_error, c.message);
      EXPECT_FALSE(exists(dest_));
    }
  }
}

TEST_F(DownloadTest, ABodyThatCannotBeWrittenWholeFails) {
  if (!exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  // A link to a device that refuses every write: the small body fails only
  // when the stream's last block is flushed at the close, the large one
  // already inside the transfer. The link is removed, the device stays.
  for (const char *path : {"/ok", "/big"}) {
    SCOPED_TRACE(path);
    // The link is made anew in each round because the failed download removes it; symlink would
    // fail on a name that still exists.
    ASSERT_EQ(symlink("/dev/full", dest_.c_str()), 0);
    const std::string url = server_.url() + path;
    EXPECT_EQ(zel::http_download_to_file(url.c_str(), dest_.c_str(), nullptr, nullptr), -1);
    // The small body fails after the transfer itself has gone through, yet must be reported as the
    // same write error.
    EXPECT_EQ(zel::s_last_error, curl_failed(CURLE_WRITE_ERROR));
    EXPECT_FALSE(exists(dest_));
    EXPECT_TRUE(exists("/dev/full"));
  }
}

// Small documents into memory: only a complete 200 within the limit counts,
// nothing is recorded and no file is made either way.
TEST_F(DownloadTest, SmallFetchesKeepOnlyAWhole200WithinTheLimit) {
  // The limit is inclusive: 1000 bytes pass at 1000 and fail at 999. /chunked announces no length,
  // so there the limit has to be enforced on the bytes received; /big offers 4 MiB against 1 MiB.
  const struct {
    const char *path;
    std::size_t limit;
    bool ok;
  } rows[] = {
      {"/ok", k_body.size(), true},
      {"/moved", k_body.size(), true},
      {"/chunked", k_body.size(), true},
      {"/ok", k_body.size() - 1, false},
      {"/chunked", k_body.size() - 1, false},
      {"/big", 1 << 20, false},
      {"/missing", 1 << 20, false},
      {"/error", 1 << 20, false},
      {"/truncated", 1 << 20, false},
      {"/to-ftp", 1 << 20, false},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(std::string(row.path) + " " + std::to_string(row.limit));
    zel::set_error("%s", "earlier failure");
    // The old contents must go either way: replaced by the document on success, emptied on
    // failure, never appended to.
    std::string body = "stale";
    const std::string url = server_.url() + row.path;
    EXPECT_EQ(zel::http_fetch_small(url.c_str(), row.limit, &body), row.ok);
    EXPECT_EQ(body, row.ok ? k_body : "");
    EXPECT_STREQ(zel::s_last_error, "earlier failure");
  }
  std::string body;
  EXPECT_FALSE(zel::http_fetch_small((refusing_.url() + "/ok").c_str(), 1 << 20, &body));
  EXPECT_STREQ(zel::s_last_error, "earlier failure");
}

// HTTPS servers presenting a self-signed certificate, beside the plain one.
class HttpsDownloadTest : public DownloadTest {
 protected:
  void SetUp() override {
    // The base part must run too, as it registers the plain server's routes, starts it and counts
    // its hits. Requests to tls_ do not enter that count.
    DownloadTest::SetUp();
    httplib::Server &r = tls_.routes();
    r.Get("/ok", [](const httplib::Request &, httplib::Response &res) {
      res.set_content(k_body, "application/octet-stream");
    });
    r.Get("/found", [](const httplib::Request &, httplib::Response &res) { res.set_redirect("/ok", 302); });
    r.Get("/to-http", [this](const httplib::Request &, httplib::Response &res) {
      // The absolute URL changes the scheme, whereas the "/ok" given by /found stays on the HTTPS
      // server.
      res.set_redirect(server_.url() + "/ok", 302);
    });
    tls_.start();
  }

  // Declared before tls_, which is constructed from it, and so destroyed after it.
  zel_test::SelfSignedCertificate certificate_;
  HttpServer tls_{certificate_};
};

TEST_F(HttpsDownloadTest, AnUntrustedCertificateFailsTheDownload) {
  write_file(dest_, "an earlier file");
  const std::string url = tls_.url() + "/ok";
  EXPECT_EQ(zel::http_download_to_file(url.c_str(), dest_.c_str(), nullptr, nullptr), -1);
  // Never retried; the message names the server and the settings that
  // would make it trusted.
  const std::string message = zel::s_last_error;
  EXPECT_EQ(message.rfind(curl_failed(CURLE_PEER_FAILED_VERIFICATION) + " (", 0), 0u) << message;
  EXPECT_NE(message.find("127.0.0.1:" + std::to_string(tls_.port())), std::string::npos) << message;
  for (const char *setting : {"SSL_CERT_FILE", "SSL_CERT_DIR", "NODE_EXTRA_CA_CERTS"}) {
    EXPECT_NE(message.find(setting), std::string::npos) << setting;
  }
  EXPECT_EQ(message.find("attempts"), std::string::npos) << message;
  EXPECT_FALSE(exists(dest_));
}

TEST_F(HttpsDownloadTest, RedirectsNeverLeaveHttps) {
  const std::string pem = tmp_ / "trusted.pem";
  certificate_.write_pem(pem);
  // With the server's own certificate trusted, a failure of /to-http can no longer come from
  // verification, so the protocol code points to the redirect.
  zel::testing::set_trusted_certificates(pem.c_str());
  const struct {
    std::string url;
    int result;
    std::string message;
  } cases[] = {
      {tls_.url() + "/ok", 0, ""},
      {tls_.url() + "/found", 0, ""},
      {tls_.url() + "/to-http", -1, curl_failed(CURLE_UNSUPPORTED_PROTOCOL)},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.url);
    zel::set_error("%s", "earlier failure");
    EXPECT_EQ(zel::http_download_to_file(c.url.c_str(), dest_.c_str(), nullptr, nullptr), c.result);
    EXPECT_EQ(zel::s_last_error, c.message.empty() ? "earlier failure" : c.message);
    if (c.result == 0) {
      EXPECT_EQ(read_file(dest_), k_body);
    } else {
      EXPECT_FALSE(exists(dest_));
    }
  }
  // The plain server was never asked.
  EXPECT_EQ(hits(), 0);
}

// The progress arithmetic, called as libcurl calls it.
TEST(TransferInfoCallback, ReportsOnlyOnceTheTotalIsKnownAndNeverCancels) {
  ProgressLog log;
  zel::download_ctx ctx{nullptr, ProgressLog::record, &log, {}};
  clock_gettime(CLOCK_MONOTONIC, &ctx.start);
  // Carries valid user data without a function, so the null function pointer alone must suppress
  // the report.
  zel::download_ctx no_callback{nullptr, nullptr, &log, ctx.start};

  // A return of 0 lets libcurl continue, while a value such as 1 would abort the transfer. A total
  // of 0 or below counts as unknown, and a null context is accepted too.
  EXPECT_EQ(zel::curl_xfer_cb(nullptr, 100, 50, 0, 0), 0);
  EXPECT_EQ(zel::curl_xfer_cb(&no_callback, 100, 50, 0, 0), 0);
  EXPECT_EQ(zel::curl_xfer_cb(&ctx, 0, 50, 0, 0), 0);
  EXPECT_EQ(zel::curl_xfer_cb(&ctx, -1, 50, 0, 0), 0);
  EXPECT_TRUE(log.calls.empty());

  // Not clamped: more bytes than announced give more than 100 percent.
  EXPECT_EQ(zel::curl_xfer_cb(&ctx, 200, 300, 7, 7), 0);
  ASSERT_EQ(log.calls.size(), 1u);
  // 300 of 200 bytes is 150 percent; the upload figures 7 and 7 play no part.
  EXPECT_EQ(log.calls[0].first, 150.0);
}

TEST(TransferInfoCallback, RateIsTheAverageSinceTheStartInMiBPerSecond) {
  ProgressLog log;
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  // Begun 1000 seconds ago: 4 MiB make 0.004 MiB/s, whatever few
  // milliseconds pass during the call.
  zel::download_ctx past{nullptr, ProgressLog::record, &log, {now.tv_sec - 1000, now.tv_nsec}};
  zel::curl_xfer_cb(&past, 8 << 20, 4 << 20, 0, 0);
  // A start that lies ahead gives no positive elapsed time: the rate is 0.
  zel::download_ctx ahead{nullptr, ProgressLog::record, &log, {now.tv_sec + 1000, now.tv_nsec}};
  zel::curl_xfer_cb(&ahead, 8 << 20, 4 << 20, 0, 0);
  ASSERT_EQ(log.calls.size(), 2u);
  EXPECT_EQ(log.calls[0].first, 50.0);
  // A delay of d seconds lowers the rate by about 0.004 * d / 1000, so the tolerance of 0.00001
  // absorbs roughly 2.5 seconds.
  EXPECT_NEAR(log.calls[0].second, 0.004, 0.00001);
  // The percentage does not depend on the clock: 4 of 8 MiB is 50 either way.
  EXPECT_EQ(log.calls[1].first, 50.0);
  EXPECT_EQ(log.calls[1].second, 0.0);
}

// The settings users already give other tools on networks with a proxy or
// a private certificate authority, read from the environment. Each test
// starts with none of them set and leaves them as they were.
class NetworkSettingsTest : public DownloadTest {
 protected:
  static constexpr const char *k_settings[] = {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY",
                                               "all_proxy",  "ALL_PROXY",  "no_proxy",    "NO_PROXY",
                                               "SSL_CERT_FILE", "SSL_CERT_DIR", "NODE_EXTRA_CA_CERTS"};
  void SetUp() override {
    DownloadTest::SetUp();
    for (const char *name : k_settings) {
      if (const char *value = std::getenv(name)) saved_.emplace_back(name, value);
      unsetenv(name);
    }
    zel::testing::forget_extra_certificates();
  }
  void TearDown() override {
    for (const char *name : k_settings) unsetenv(name);
    for (const auto &[name, value] : saved_) setenv(name.c_str(), value.c_str(), 1);
    zel::testing::forget_extra_certificates();
    DownloadTest::TearDown();
  }
  // Sets a setting as a new process would find it: the file of extra
  // certificates, read once per process, is read again.
  void set(const char *name, const std::string &value) {
    setenv(name, value.c_str(), 1);
    zel::testing::forget_extra_certificates();
  }

  // Whether the download of url succeeded with the body of /ok.
  ::testing::AssertionResult fetches(const std::string &url) {
    zel::set_error("%s", "earlier failure");
    if (zel::http_download_to_file(url.c_str(), dest_.c_str(), nullptr, nullptr) != 0) {
      return ::testing::AssertionFailure() << zel::s_last_error;
    }
    if (read_file(dest_) != k_body) return ::testing::AssertionFailure() << "another body";
    return ::testing::AssertionSuccess();
  }

  std::vector<std::pair<std::string, std::string>> saved_;
};

TEST_F(NetworkSettingsTest, PlainRequestsGoThroughTheProxyTheEnvironmentNames) {
  const std::string url = server_.url() + "/ok";
  const std::string line = "GET " + url + " HTTP/1.1";
  const struct {
    const char *name;
    const char *no_proxy;  // null: unset
    bool proxied;
  } rows[] = {
      {"http_proxy", nullptr, true},
      {"all_proxy", nullptr, true},
      {"ALL_PROXY", nullptr, true},
      {"http_proxy", "127.0.0.1", false},
      {"http_proxy", "example.org,127.0.0.1", false},
      {"https_proxy", nullptr, false},  // names the proxy for https only
      {"HTTP_PROXY", nullptr, false},   // plain HTTP reads the lower-case name only
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(std::string(row.name) + " no_proxy=" + (row.no_proxy ? row.no_proxy : "(unset)"));
    zel_test::ForwardProxy proxy;
    set(row.name, proxy.url());
    if (row.no_proxy) set("no_proxy", row.no_proxy);
    const int hits_before = hits();
    EXPECT_TRUE(fetches(url));
    EXPECT_EQ(hits() - hits_before, 1);
    EXPECT_EQ(proxy.requests(), row.proxied ? std::vector<std::string>{line} : std::vector<std::string>{});
    unsetenv(row.name);
    unsetenv("no_proxy");
  }
}

TEST_F(NetworkSettingsTest, AnUnreachableProxyIsAServerNeverReached) {
  set("http_proxy", refusing_.url());
  EXPECT_EQ(zel::http_download_to_file((server_.url() + "/ok").c_str(), dest_.c_str(), nullptr, nullptr), -1);
  EXPECT_EQ(zel::s_last_error, after_attempts(curl_failed(CURLE_COULDNT_CONNECT), 2));
  EXPECT_EQ(hits(), 0);
}

// HTTPS servers whose certificates only private authorities sign.
class PrivateAuthorityTest : public NetworkSettingsTest {
 protected:
  void SetUp() override {
    NetworkSettingsTest::SetUp();
    for (HttpServer *server : {&signed_by_a_, &signed_by_b_}) {
      server->routes().Get("/ok", [](const httplib::Request &, httplib::Response &res) {
        res.set_content(k_body, "application/octet-stream");
      });
      server->start();
    }
    a_.write_pem(a_pem_);
    b_.write_pem(b_pem_);
    std::filesystem::create_directory(a_dir_);
    a_.write_hashed(a_dir_);
  }

  zel_test::PrivateAuthority a_, b_;
  HttpServer signed_by_a_{a_.server_certificate(), a_.server_key()};
  HttpServer signed_by_b_{b_.server_certificate(), b_.server_key()};
  const std::string a_pem_ = tmp_ / "a.pem";
  const std::string b_pem_ = tmp_ / "b.pem";
  const std::string a_dir_ = tmp_ / "a-certs";
};

TEST_F(PrivateAuthorityTest, TheCertificateSettingsReplaceOrAddToTheTrustedOnes) {
  const struct {
    const char *what;
    std::vector<std::pair<const char *, std::string>> settings;
    bool a_trusted, b_trusted;
  } rows[] = {
      {"nothing set: the system's store alone", {}, false, false},
      {"SSL_CERT_FILE", {{"SSL_CERT_FILE", a_pem_}}, true, false},
      {"SSL_CERT_DIR", {{"SSL_CERT_DIR", a_dir_}}, true, false},
      {"NODE_EXTRA_CA_CERTS beside the system's store", {{"NODE_EXTRA_CA_CERTS", a_pem_}}, true, false},
      {"NODE_EXTRA_CA_CERTS beside SSL_CERT_FILE", {{"SSL_CERT_FILE", a_pem_}, {"NODE_EXTRA_CA_CERTS", b_pem_}}, true,
       true},
      {"NODE_EXTRA_CA_CERTS beside SSL_CERT_DIR", {{"SSL_CERT_DIR", a_dir_}, {"NODE_EXTRA_CA_CERTS", b_pem_}}, true,
       true},
      {"an extra file that cannot be read adds nothing", {{"NODE_EXTRA_CA_CERTS", tmp_ / "missing.pem"}}, false,
       false},
      {"empty settings count as unset", {{"SSL_CERT_FILE", ""}, {"NODE_EXTRA_CA_CERTS", ""}}, false, false},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.what);
    for (const auto &[name, value] : row.settings) set(name, value);
    for (const auto &[server, trusted] : {std::pair{&signed_by_a_, row.a_trusted}, {&signed_by_b_, row.b_trusted}}) {
      const std::string url = server->url() + "/ok";
      if (trusted) {
        EXPECT_TRUE(fetches(url)) << url;
      } else {
        EXPECT_FALSE(fetches(url)) << url;
        // One attempt, and the way out in the message.
        const std::string message = zel::s_last_error;
        EXPECT_EQ(message.rfind(curl_failed(CURLE_PEER_FAILED_VERIFICATION) + " (the certificate of 127.0.0.1:" +
                                    std::to_string(server->port()) + " could not be verified; ",
                                0),
                  0u)
            << message;
        EXPECT_EQ(message.find("attempts"), std::string::npos) << message;
      }
    }
    for (const auto &[name, value] : row.settings) unsetenv(name);
  }
  // A trusted-certificates file that cannot be read fails every server, and
  // the message says where to look.
  set("SSL_CERT_FILE", tmp_ / "missing.pem");
  EXPECT_FALSE(fetches(signed_by_a_.url() + "/ok"));
  EXPECT_EQ(std::string(zel::s_last_error).rfind(curl_failed(CURLE_SSL_CACERT_BADFILE) + " (", 0), 0u)
      << zel::s_last_error;
  EXPECT_NE(std::string(zel::s_last_error).find("SSL_CERT_FILE"), std::string::npos);
}

// A file of extra certificates adds the certificates of it that load and
// nothing else: whatever else it holds, or is, leaves the store in use as it
// was, and a file that is no regular one is never waited for.
TEST_F(PrivateAuthorityTest, ExtraCertificatesOnlyAdd) {
  const std::string b_block = read_file(b_pem_);
  const std::string damaged = "-----BEGIN CERTIFICATE-----\nMIIBdamaged+not/a*certificate\n-----END CERTIFICATE-----\n";
  const struct {
    const char *what;
    std::string content;  // written to the file, unless path is given
    std::string path;
    bool b_trusted;
  } rows[] = {
      {"a damaged block, then a good one", damaged + b_block, "", true},
      {"a good block among other text", "# the company's authority\n" + b_block + "trailing text\n", "", true},
      {"a damaged block alone", damaged, "", false},
      {"a block without its end", b_block.substr(0, b_block.size() / 2), "", false},
      {"an empty file", "", "", false},
      {"a certificate in DER", b_.der(), "", false},
      {"a good block in a file over 1 MiB", b_block + std::string(1 << 20, '\n'), "", false},
      {"a file that is not there", "", tmp_ / "missing.pem", false},
      {"a FIFO", "", tmp_ / "fifo", false},
      {"a device without end", "", "/dev/zero", false},
      {"a directory", "", tmp_ / "a-certs", false},
  };
  ASSERT_EQ(mkfifo((tmp_ / "fifo").c_str(), 0600), 0);
  const std::string extra = tmp_ / "extra.pem";
  const struct {
    const char *what;
    const char *name;
    std::string value;
  } stores[] = {{"beside SSL_CERT_FILE", "SSL_CERT_FILE", a_pem_}, {"beside SSL_CERT_DIR", "SSL_CERT_DIR", a_dir_}};
  for (const auto &store : stores) {
    SCOPED_TRACE(store.what);
    set(store.name, store.value);
    for (const auto &row : rows) {
      SCOPED_TRACE(row.what);
      if (row.path.empty()) write_file(extra, row.content);
      set("NODE_EXTRA_CA_CERTS", row.path.empty() ? extra : row.path);
      // The store in use trusts what it trusted, plain HTTP never looks at
      // the file, and b's server is trusted when b's block loads.
      EXPECT_TRUE(fetches(server_.url() + "/ok"));
      EXPECT_TRUE(fetches(signed_by_a_.url() + "/ok"));
      if (row.b_trusted) {
        EXPECT_TRUE(fetches(signed_by_b_.url() + "/ok"));
      } else {
        EXPECT_FALSE(fetches(signed_by_b_.url() + "/ok"));
        const std::string message = zel::s_last_error;
        EXPECT_EQ(message.rfind(curl_failed(CURLE_PEER_FAILED_VERIFICATION) + " (", 0), 0u) << message;
      }
    }
    unsetenv(store.name);
  }
}

// The file is read once, by the first request that speaks TLS; a process
// that runs for long keeps what it read then.
TEST_F(PrivateAuthorityTest, ExtraCertificatesAreReadOnceByTheFirstHttpsRequest) {
  const std::string extra = tmp_ / "extra.pem";
  write_file(extra, read_file(b_pem_));
  set("NODE_EXTRA_CA_CERTS", extra);
  EXPECT_TRUE(fetches(server_.url() + "/ok"));
  write_file(extra, read_file(a_pem_));
  EXPECT_TRUE(fetches(signed_by_a_.url() + "/ok"));
  write_file(extra, read_file(b_pem_));
  EXPECT_TRUE(fetches(signed_by_a_.url() + "/ok"));
  EXPECT_FALSE(fetches(signed_by_b_.url() + "/ok"));
}

TEST_F(PrivateAuthorityTest, HttpsGoesThroughTheProxyInATunnel) {
  zel_test::ForwardProxy proxy;
  set("https_proxy", proxy.url());
  set("SSL_CERT_FILE", a_pem_);
  EXPECT_TRUE(fetches(signed_by_a_.url() + "/ok"));
  EXPECT_EQ(proxy.requests(),
            std::vector<std::string>{"CONNECT 127.0.0.1:" + std::to_string(signed_by_a_.port()) + " HTTP/1.1"});
  // The upper-case name counts for https as well.
  unsetenv("https_proxy");
  zel_test::ForwardProxy upper;
  set("HTTPS_PROXY", upper.url());
  EXPECT_TRUE(fetches(signed_by_a_.url() + "/ok"));
  EXPECT_EQ(upper.requests().size(), 1u);
}

}  // namespace
