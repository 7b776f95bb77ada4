// Release servers that misbehave at the level of the connection: one that
// refuses, one that resets the connection in the middle of the body, one
// that redirects in a circle, one whose body or headers never end, and one
// that answers the index with a 200 that is no index. Every call ends, fails
// with the downloader's message where it fails, and leaves neither a file at
// the destination nor a partial archive nor a replaced cache behind.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <curl/curl.h>
#include <filesystem>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <utime.h>

#include "download.hpp"
#include "download_messages.hpp"
#include "http_server.hpp"
#include "kestavor-zel.h"
#include "retry_waits.hpp"
#include "scripted_server.hpp"
#include "storage_root.hpp"
#include "temp_dir.hpp"
#include "testing.hpp"
#include "zip_builder.hpp"

namespace fs = std::filesystem;
using zel_test::exists;
using zel_test::RawConnection;
using zel_test::RawRequest;
using zel_test::read_file;
using zel_test::write_file;

using zel_test::after_attempts;
using zel_test::curl_failed;

namespace {


// Headers and part of the announced body, then a reset (RST) instead of an
// orderly close.
void reset_mid_body(const RawRequest &, RawConnection &c) {
  if (c.send("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" + std::string(3000, 'r'))) c.reset();
}

// A body that goes on after the announced length, until the client leaves;
// bounded at 64 MiB so that a client that never stops cannot keep the test
// running for ever.
void more_than_announced(const std::string &announced, RawConnection &c) {
  if (!c.send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(announced.size()) + "\r\n\r\n" + announced)) return;
  const std::string block(64 << 10, 'e');
  for (int i = 0; i < 1024 && c.send(block); ++i) {
  }
}

// No length, no end: one byte every 100 ms, up to a minute.
void trickle(const RawRequest &, RawConnection &c) {
  if (!c.send("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n")) return;
  for (int i = 0; i < 600 && c.send("t"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

// Header lines without end, at full speed, up to 64 MiB on each connection;
// keeps the most it sent on one.
void endless_headers(std::atomic<long> *most, RawConnection &c) {
  if (!c.send("HTTP/1.1 200 OK\r\n")) return;
  const std::string block = [] {
    std::string b;
    for (int i = 0; i < 1024; ++i) b += "X-Padding-" + std::to_string(i) + ": " + std::string(40, 'p') + "\r\n";
    return b;
  }();
  long sent = 0;
  for (int i = 0; i < 1024 && c.send(block); ++i) sent += static_cast<long>(block.size());
  if (sent > *most) *most = sent;
}

// A body at full speed that never ends: chunked, or (chunked false) without
// a length until the connection closes, or after the head given (an
// announced length); until the client goes away or `most` bytes have been
// sent, which *sent keeps.
void flood(const std::string &head, std::size_t most, std::atomic<std::size_t> *sent, RawConnection &c) {
  if (!c.send(head)) return;
  const bool chunked = head.find("chunked") != std::string::npos;
  const std::string block(256 << 10, '[');
  const std::string piece = chunked ? "40000\r\n" + block + "\r\n" : block;
  std::size_t body = 0;
  while (body < most && c.send(piece)) {
    body += block.size();
    *sent = body;
  }
}

// The most that loopback's sockets may hold between a sender and a reader
// that has stopped reading: the largest TCP send and receive buffers.
std::size_t socket_buffers() {
  std::size_t most = 0;
  for (const char *path : {"/proc/sys/net/ipv4/tcp_rmem", "/proc/sys/net/ipv4/tcp_wmem"}) {
    std::size_t low = 0, initial = 0, high = 0;
    std::istringstream(read_file(path)) >> low >> initial >> high;
    most += high;
  }
  return most;
}

const std::string k_chunked_head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
const std::string k_until_close_head = "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n";

// A small archive of version v1.0.0.
std::string small_archive() {
  return zel_test::ZipBuilder().file("node-v1.0.0-win-x64/node.exe", "MZ").file("node-v1.0.0-win-x64/README.md", "r").bytes();
}

const std::string k_good_index = R"([{"version":"v20.11.1","date":"2024-02-13","lts":"Iron","npm":"10.2.4"}])";
const std::string k_good_listing = R"([{"version":"v20.11.1","date":"2024-02-13","lts":"Iron","npm":"10.2.4"}])";

class ServerFaultTest : public zel_test::StorageRootTest {
 protected:
  void SetUp() override {
    StorageRootTest::SetUp();
    // Stalls end within about a second instead of a minute.
    zel::transfer_limits quick = zel::k_transfer_limits;
    quick.connect_timeout_s = 5;
    quick.low_speed_bytes_per_s = 100;
    quick.low_speed_time_s = 1;
    zel::testing::set_transfer_limits(&quick);
  }
  void TearDown() override {
    zel::testing::set_transfer_limits(nullptr);
    zel::testing::set_release_base_url(nullptr);
    StorageRootTest::TearDown();
  }

  void use_server(const std::string &url) { zel::testing::set_release_base_url(url.c_str()); }

  // Installing v1.0.0 fails with message and leaves no archive, no temporary
  // file and no version.
  void expect_install_fails_cleanly(const std::string &message) {
    EXPECT_EQ(zel_install("1.0.0", nullptr, nullptr), -1);
    EXPECT_EQ(zel_last_error(), message);
    EXPECT_TRUE(fs::is_empty(root("downloads"))) << fs::directory_iterator(root("downloads"))->path();
    EXPECT_FALSE(exists(root("versions/v1.0.0")));
  }

  // A good index cache two hours old, so that a listing asks the server.
  void stale_good_cache() {
    write_file(root("index_cache.json"), k_good_index);
    const time_t old = time(nullptr) - 7200;
    utimbuf times{old, old};
    ASSERT_EQ(utime(root("index_cache.json").c_str(), &times), 0);
  }
  time_t cache_mtime() const {
    struct stat st;
    return stat(root("index_cache.json").c_str(), &st) == 0 ? st.st_mtime : 0;
  }

  std::string dest() const { return tmp_ / "download"; }

  zel_test::RecordedWaits waits_;  // retries are taken at once
};

TEST_F(ServerFaultTest, ConnectionRefused) {
  zel_test::RefusingPort refusing;
  use_server(refusing.url());
  // A server never reached is asked once more.
  const std::string message = after_attempts(curl_failed(CURLE_COULDNT_CONNECT), 2);

  EXPECT_EQ(zel::http_download_to_file((refusing.url() + "/x").c_str(), dest().c_str(), nullptr, nullptr), -1);
  EXPECT_EQ(zel_last_error(), message);
  EXPECT_FALSE(exists(dest()));

  expect_install_fails_cleanly(message);

  // A stale cache is listed, with the refusal recorded; the cache stays.
  stale_good_cache();
  const time_t before = cache_mtime();
  EXPECT_EQ(zel_list_remote_json(0), k_good_listing);
  EXPECT_EQ(zel_last_error(), message);
  EXPECT_EQ(cache_mtime(), before);
  EXPECT_EQ(zel_test::temporaries_in(root()), std::vector<std::string>{});
}

TEST_F(ServerFaultTest, ConnectionResetMidBody) {
  zel_test::ScriptedServer server(reset_mid_body);
  use_server(server.url());
  EXPECT_EQ(zel::http_download_to_file((server.url() + "/x").c_str(), dest().c_str(), nullptr, nullptr), -1);
  const std::string message = zel_last_error();
  EXPECT_TRUE(message == after_attempts(curl_failed(CURLE_RECV_ERROR), 4) || message == after_attempts(curl_failed(CURLE_PARTIAL_FILE), 4))
      << message;
  EXPECT_FALSE(exists(dest()));

  EXPECT_EQ(zel_install("1.0.0", nullptr, nullptr), -1);
  EXPECT_EQ(zel_last_error(), message);
  EXPECT_TRUE(fs::is_empty(root("downloads")));
  EXPECT_FALSE(exists(root("versions/v1.0.0")));

  // A stale cache that can answer gets one quick retry.
  stale_good_cache();
  EXPECT_EQ(zel_list_remote_json(1), k_good_listing);
  EXPECT_EQ(zel_last_error(), message.substr(0, message.find(" (after")) + " (after 2 attempts)");
  EXPECT_EQ(read_file(root("index_cache.json")), k_good_index);
}

TEST_F(ServerFaultTest, RedirectLoopEndsAfterABoundedNumberOfRequests) {
  zel_test::HttpServer server;
  std::atomic<int> requests{0};
  // Two paths that send the client to each other, for every path asked for.
  server.routes().Get(".*", [&](const httplib::Request &req, httplib::Response &res) {
    ++requests;
    res.set_redirect(req.path == "/ping" ? "/pong" : "/ping", 302);
  });
  server.start();
  use_server(server.url());
  // Twenty hops move only headers; under valgrind they take longer than the
  // shortened stall limit would allow, and the loop must end by its count.
  zel::transfer_limits patient = zel::k_transfer_limits;
  patient.connect_timeout_s = 5;
  zel::testing::set_transfer_limits(&patient);
  const std::string message = curl_failed(CURLE_TOO_MANY_REDIRECTS);
  const int bound = static_cast<int>(zel::k_transfer_limits.max_redirects) + 1;

  expect_install_fails_cleanly(message);
  EXPECT_LE(requests.load(), 2 * bound);  // the checksum list's loop, then the archive's

  requests = 0;
  stale_good_cache();
  EXPECT_EQ(zel_list_remote_json(0), k_good_listing);
  EXPECT_EQ(zel_last_error(), message);
  EXPECT_LE(requests.load(), bound);
  EXPECT_EQ(read_file(root("index_cache.json")), k_good_index);
}

TEST_F(ServerFaultTest, BodyBeyondItsAnnouncedLengthIsCutThere) {
  const std::string archive = small_archive();
  zel_test::ScriptedServer server([&](const RawRequest &, RawConnection &c) { more_than_announced(archive, c); });
  use_server(server.url());

  ASSERT_EQ(zel::http_download_to_file((server.url() + "/x").c_str(), dest().c_str(), nullptr, nullptr), 0)
      << zel_last_error();
  EXPECT_EQ(read_file(dest()), archive);

  ASSERT_EQ(zel_install("1.0.0", nullptr, nullptr), 0) << zel_last_error();
  EXPECT_EQ(read_file(root("downloads/node-v1.0.0-win-x64.zip")), archive);
  EXPECT_EQ(read_file(root("versions/v1.0.0/node.exe")), "MZ");
}

TEST_F(ServerFaultTest, EndlessBodyWithoutALengthEndsAsAStall) {
  zel_test::ScriptedServer server(trickle);
  use_server(server.url());
  const std::string message = after_attempts(curl_failed(CURLE_OPERATION_TIMEDOUT), 4);

  EXPECT_EQ(zel::http_download_to_file((server.url() + "/x").c_str(), dest().c_str(), nullptr, nullptr), -1);
  EXPECT_EQ(zel_last_error(), message);
  EXPECT_FALSE(exists(dest()));

  expect_install_fails_cleanly(message);

  // A stale cache that can answer gets one quick retry.
  stale_good_cache();
  EXPECT_EQ(zel_list_remote_json(0), k_good_listing);
  EXPECT_EQ(zel_last_error(), after_attempts(curl_failed(CURLE_OPERATION_TIMEDOUT), 2));
  EXPECT_EQ(zel_test::temporaries_in(root()), std::vector<std::string>{});
}

TEST_F(ServerFaultTest, HeadersWithoutEndAreRefused) {
  std::atomic<long> most{0};
  zel_test::ScriptedServer server([&](const RawRequest &, RawConnection &c) { endless_headers(&most, c); });
  EXPECT_EQ(zel::http_download_to_file((server.url() + "/x").c_str(), dest().c_str(), nullptr, nullptr), -1);
  EXPECT_EQ(std::string(zel_last_error()).rfind("curl failed: ", 0), 0u) << zel_last_error();
  EXPECT_FALSE(exists(dest()));
  // On every attempt (libcurl reports the refusal as a failure to receive,
  // so it is retried like one) libcurl gives up on the size of the headers
  // alone, long before the server's own bound of 64 MiB.
  EXPECT_LT(most.load(), 16l << 20);
}

TEST_F(ServerFaultTest, AnIndexBeyond64MiBIsRefusedAsItArrives) {
  constexpr std::size_t k_bound = 64 << 20;
  const std::string message = "Release index larger than 67108864 bytes";
  const struct {
    const char *what;
    std::string head;
  } rows[] = {
      {"a chunked body that never ends", k_chunked_head},
      {"a body without a length that never ends", k_until_close_head},
      {"a length beyond the bound", "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(k_bound + 1) + "\r\n\r\n"},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.what);
    std::atomic<int> requests{0};
    std::atomic<std::size_t> sent{0};
    zel_test::ScriptedServer server([&](const RawRequest &, RawConnection &c) {
      ++requests;
      flood(row.head, 2 * k_bound + 2 * socket_buffers(), &sent, c);
    });
    use_server(server.url());
    stale_good_cache();
    const time_t before = cache_mtime();
    EXPECT_EQ(zel_list_remote_json(0), k_good_listing);
    EXPECT_EQ(zel_last_error(), message);
    EXPECT_EQ(read_file(root("index_cache.json")), k_good_index);
    EXPECT_EQ(cache_mtime(), before);
    EXPECT_EQ(zel_test::temporaries_in(root()), std::vector<std::string>{});
    // Refused once and for all, within a receive block of the bound and
    // what the sockets hold.
    EXPECT_EQ(requests.load(), 1);
    EXPECT_LT(sent.load(), k_bound + socket_buffers() + (1 << 20));
  }
}

TEST_F(ServerFaultTest, AnArchiveWithoutALengthIsBoundedByItsOwnLimit) {
  // The library's bound is 1 GiB; here 8 MiB.
  zel::transfer_limits limits = zel::k_transfer_limits;
  limits.connect_timeout_s = 5;
  limits.archive_bytes = 8 << 20;
  zel::testing::set_transfer_limits(&limits);
  const std::string archive = small_archive();
  std::atomic<int> archive_requests{0};
  std::atomic<std::size_t> sent{0};
  std::atomic<bool> endless{true};
  zel_test::ScriptedServer server([&](const RawRequest &req, RawConnection &c) {
    if (req.target != "/dist/v1.0.0/node-v1.0.0-win-x64.zip") {
      c.send("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      return;
    }
    ++archive_requests;
    if (endless) {
      flood(k_chunked_head, 2 * static_cast<std::size_t>(limits.archive_bytes) + 2 * socket_buffers(), &sent, c);
    } else {
      c.send(k_until_close_head + archive);
    }
  });
  use_server(server.url());
  expect_install_fails_cleanly("Release archive larger than 8388608 bytes");
  EXPECT_EQ(archive_requests.load(), 1);
  EXPECT_LT(sent.load(), static_cast<std::size_t>(limits.archive_bytes) + socket_buffers() + (1 << 20));

  // An archive within the bound needs no length.
  endless = false;
  ASSERT_EQ(zel_install("1.0.0", nullptr, nullptr), 0) << zel_last_error();
  EXPECT_EQ(read_file(root("downloads/node-v1.0.0-win-x64.zip")), archive);
  EXPECT_EQ(read_file(root("versions/v1.0.0/node.exe")), "MZ");
}

struct NotAnIndex {
  const char *what;
  std::string body;
  std::string message;
};

TEST_F(ServerFaultTest, A200ThatIsNoIndexNeverReplacesTheCache) {
  const NotAnIndex cases[] = {
      {"a captive portal's page", "<html><body>Sign in to the network</body></html>", "Failed to parse index JSON"},
      {"an index cut short", k_good_index.substr(0, 30), "Failed to parse index JSON"},
      {"an empty body", "", "Failed to parse index JSON"},
      {"an object", R"({"version":"v20.11.1"})", "Index JSON root is not an array"},
  };
  for (const NotAnIndex &c : cases) {
    SCOPED_TRACE(c.what);
    zel_test::HttpServer server;
    std::atomic<int> requests{0};
    server.routes().Get("/dist/index.json", [&](const httplib::Request &, httplib::Response &res) {
      ++requests;
      res.set_content(c.body, "text/html");
    });
    server.start();
    use_server(server.url());

    // With a good cache: it is listed and stays as it was, stale, so the
    // next call asks again.
    stale_good_cache();
    const time_t before = cache_mtime();
    EXPECT_EQ(zel_list_remote_json(0), k_good_listing);
    EXPECT_EQ(zel_last_error(), c.message);
    EXPECT_EQ(read_file(root("index_cache.json")), k_good_index);
    EXPECT_EQ(cache_mtime(), before);
    EXPECT_EQ(zel_test::temporaries_in(root()), std::vector<std::string>{});
    EXPECT_EQ(zel_list_remote_json(1), k_good_listing);
    EXPECT_EQ(requests.load(), 2);

    // Without one: nothing to list, the answer's fault as the reason, and
    // still no cache made of the answer.
    fs::remove(root("index_cache.json"));
    EXPECT_STREQ(zel_list_remote_json(0), "[]");
    EXPECT_EQ(zel_last_error(), c.message);
    EXPECT_FALSE(exists(root("index_cache.json")));
    EXPECT_EQ(zel_test::temporaries_in(root()), std::vector<std::string>{});
  }
}

}  // namespace
