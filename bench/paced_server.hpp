// A release server for one archive (or several) and its checksum list, in
// process on loopback, that paces an archive's body with a token bucket (a
// burst of 256 KiB, then the rate): the pacing is the server's, never a
// sleep in the library. An archive carries an entity tag that never changes,
// and a Range is answered with a 206 of the rest; the body bytes sent are
// counted.
#pragma once

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "in_process.hpp"
#include "sha256_hex.hpp"

namespace zel_bench {

// Starts server on 127.0.0.1 and an ephemeral port on thread, and returns
// the port once it accepts connections.
inline int serve_on_loopback(httplib::Server &server, std::thread &thread) {
  const int port = server.bind_to_any_port("127.0.0.1");
  thread = std::thread([&server] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return port;
}

class PacedServer {
 public:
  using clock_type = std::chrono::steady_clock;

  // Serves archive as /dist/<version>/<name>, with its checksum list.
  PacedServer(std::string archive, const std::string &version, const std::string &name)
      : PacedServer({{std::move(archive), name}}, version) {}
  // The same for several archives (bytes, name), the list naming them all.
  PacedServer(std::vector<std::pair<std::string, std::string>> archives, const std::string &version) {
    for (auto &[bytes, name] : archives) {
      sums_ += zel_test::sha256_hex(bytes) + "  " + name + "\n";
      archives_.push_back({std::move(bytes), "/dist/" + version + "/" + name});
    }
    for (const served &a : archives_) {
      server_.Get(a.path, [this, &a](const httplib::Request &, httplib::Response &res) { stream(a.bytes, res); });
    }
    server_.Get("/dist/" + version + "/SHASUMS256.txt", [this](const httplib::Request &, httplib::Response &res) {
      res.set_content(sums_, "text/plain");
    });
    port_ = serve_on_loopback(server_, thread_);
  }
  ~PacedServer() {
    server_.stop();
    thread_.join();
  }
  PacedServer(const PacedServer &) = delete;
  PacedServer &operator=(const PacedServer &) = delete;

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // The first archive's URL and size, or the i-th's.
  std::string archive_url(std::size_t i = 0) const { return url() + archives_[i].path; }
  std::size_t size(std::size_t i = 0) const { return archives_[i].bytes.size(); }
  void set_rate(double bytes_per_s) { rate_ = bytes_per_s; }
  // Body bytes of the archive sent so far, in all.
  long long sent() const { return sent_.load(); }

 private:
  static constexpr std::size_t k_chunk = 64 * 1024;
  static constexpr double k_burst = 256 * 1024;
  static constexpr const char *k_tag = "\"paced-archive\"";

  // A token bucket that starts full: a chunk goes out once the tokens for
  // everything sent with it have accrued. A Range is applied by the
  // server's library (the tag never changes, so If-Range always holds);
  // the bucket starts at the first byte sent.
  void stream(const std::string &archive, httplib::Response &res) {
    const double rate = rate_;
    struct pace {
      clock_type::time_point start = clock_type::now();
      std::size_t first = SIZE_MAX;
    };
    auto p = std::make_shared<pace>();
    res.set_header("ETag", k_tag);
    res.set_content_provider(
        archive.size(), "application/octet-stream",
        [this, &archive, rate, p](std::size_t offset, std::size_t length, httplib::DataSink &sink) {
          if (p->first == SIZE_MAX) p->first = offset;
          const std::size_t n = std::min(length, k_chunk);
          if (rate > 0) {
            const double due_s = (static_cast<double>(offset - p->first + n) - k_burst) / rate;
            if (due_s > 0) {
              std::this_thread::sleep_until(p->start + std::chrono::duration_cast<clock_type::duration>(
                                                           std::chrono::duration<double>(due_s)));
            }
          }
          const bool ok = sink.write(archive.data() + offset, n);
          if (ok) sent_ += static_cast<long long>(n);
          return ok;
        });
  }

  struct served {
    std::string bytes;
    std::string path;
  };
  // Its elements stay where they are once the server runs: the handlers
  // refer to them.
  std::vector<served> archives_;
  std::string sums_;
  double rate_ = 0;
  std::atomic<long long> sent_{0};
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
};

// The Linux archive of v20.11.1 (ZEL_BENCH_TARBALL, else the fixture
// compiled in as fallback), served for program, once per process.
inline PacedServer &linux_release_server(const char *program, const char *fallback) {
  static PacedServer s(read_whole(program, env_or("ZEL_BENCH_TARBALL", fallback)), "v20.11.1",
                       "node-v20.11.1-linux-x64.tar.gz");
  return s;
}

}  // namespace zel_bench
