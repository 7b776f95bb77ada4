// Downloads that outlast the process and the server, each figure beside what
// it is compared with in the same run:
//
//   BM_ResumeAfterKill/30, /60, /95
//       A child process installs the Linux archive from a server paced at
//       40 MB/s and is killed once the server has sent 30, 60 or 95 % of
//       it; then the next installation, in this process. Counters: the
//       bytes the server sent twice in all (sent_twice_KiB), what of the
//       first transfer had not been written to the file when the kill came
//       (unwritten_KiB: sent, minus what the kept part holds), and the
//       difference (excess_KiB, the figure held to at most 1 MiB).
//   BM_Failover/0, /1, /2
//       An unpaced installation whose KESTAVOR_ZEL_MIRROR names the good
//       mirror alone (0), behind a first mirror that refuses connections
//       (1), or behind one that answers 503 to everything (2), in rotating
//       order; added_ms is the median of what the failover adds to the one
//       with the good mirror alone, in the same iteration.
//   BM_OfflineReinstall
//       With KESTAVOR_ZEL_OFFLINE=1, a reinstallation from the kept archive
//       that is checked against the record it was kept with, against the
//       same archive kept without a record (installed unverified, as every
//       offline reinstallation was before), alternating; ratio is the
//       median of their ratios within an iteration.
//
// Every installation is made durable, as a user's call is, and every timed
// run starts after sync. The waits before retries are the library's real
// ones.
//
//   zel-bench-outlast [google-benchmark flags]
//
// The archive comes from ZEL_BENCH_TARBALL, else the fixtures directory
// compiled in. Scratch roots go below $TMPDIR (else /tmp).
#include <benchmark/benchmark.h>
#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "in_process.hpp"
#include "kestavor-zel.h"
#include "paced_server.hpp"
#include "testing.hpp"

namespace {

namespace fs = std::filesystem;
using zel_bench::median;
using clock_type = std::chrono::steady_clock;

constexpr char k_version[] = "v20.11.1";
constexpr char k_tarball_name[] = "node-v20.11.1-linux-x64.tar.gz";

zel_bench::PacedServer &server() {
  return zel_bench::linux_release_server("zel-bench-outlast", ZEL_BENCH_DEFAULT_TARBALL);
}

const std::string &scratch() { return zel_bench::scratch("zel-bench-outlast"); }

[[noreturn]] void fail(const char *what) {
  std::fprintf(stderr, "zel-bench-outlast: %s failed: %s\n", what, zel_last_error());
  std::exit(1);
}

// The seconds one installation into root takes, after sync.
double timed_install(const std::string &root) {
  zel_init(root.c_str());
  sync();
  const auto start = clock_type::now();
  const int rc = zel_install(k_version, nullptr, nullptr);
  const std::chrono::duration<double> took = clock_type::now() - start;
  if (rc != 0) fail("install");
  return took.count();
}

// The bytes the work in progress in downloads holds: the file that the
// killed installation was downloading into.
long long held_in(const std::string &downloads) {
  long long held = 0;
  for (const auto &e : fs::directory_iterator(downloads)) {
    if (e.path().filename().string().rfind(".zel-", 0) == 0 && e.is_regular_file()) {
      held += static_cast<long long>(e.file_size());
    }
  }
  return held;
}

void BM_ResumeAfterKill(benchmark::State &state) {
  const double at = static_cast<double>(state.range(0)) / 100.0;
  server().set_rate(40e6);
  zel::testing::set_release_base_url(server().url().c_str());
  zel::testing::set_release_platform("linux-x64");
  const auto total = static_cast<long long>(server().size());
  std::vector<double> twice, unwritten, excess;
  int n = 0;
  for (auto _ : state) {
    const std::string root = scratch() + "/resume-" + std::to_string(n++);
    zel_init(root.c_str());
    sync();
    const long long before = server().sent();
    const pid_t child = fork();
    if (child == 0) _exit(zel_install(k_version, nullptr, nullptr) == 0 ? 0 : 1);
    // The kill comes once the server has sent the share asked for; an
    // installation that ends before it ends the benchmark.
    int status = 0;
    while (server().sent() - before < static_cast<long long>(at * static_cast<double>(total))) {
      if (waitpid(child, &status, WNOHANG) == child) fail("install that was to be killed (it ended first)");
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
    // What the server still had in hand is no longer sent once it sees the
    // connection go.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const long long first = server().sent() - before;
    const long long held = held_in(root + "/downloads");
    const auto start = clock_type::now();
    const int rc = zel_install(k_version, nullptr, nullptr);
    const std::chrono::duration<double> took = clock_type::now() - start;
    if (rc != 0) fail("install after the kill");
    const long long all = server().sent() - before;
    twice.push_back(static_cast<double>(all - total) / 1024.0);
    unwritten.push_back(static_cast<double>(first - held) / 1024.0);
    excess.push_back(static_cast<double>((all - total) - (first - held)) / 1024.0);
    state.SetIterationTime(took.count());
    zel_cleanup();
    fs::remove_all(root);
  }
  zel::testing::set_release_base_url(nullptr);
  zel::testing::set_release_platform(nullptr);
  state.counters["sent_twice_KiB"] = median(twice);
  state.counters["unwritten_KiB"] = median(unwritten);
  state.counters["excess_KiB"] = median(excess);
  std::sort(excess.begin(), excess.end());
  state.counters["excess_max_KiB"] = excess.empty() ? 0 : excess.back();
}
BENCHMARK(BM_ResumeAfterKill)->Arg(30)->Arg(60)->Arg(95)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

// A mirror that answers 503 to every request.
class OverloadedMirror {
 public:
  OverloadedMirror() {
    server_.Get(".*", [](const httplib::Request &, httplib::Response &res) { res.status = 503; });
    port_ = zel_bench::serve_on_loopback(server_, thread_);
  }
  ~OverloadedMirror() {
    server_.stop();
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
};

// A loopback port that refuses connections: bound, never listening.
int refusing_port(int *fd) {
  *fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (bind(*fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
      getsockname(*fd, reinterpret_cast<sockaddr *>(&addr), &len) != 0) {
    std::exit(2);
  }
  return ntohs(addr.sin_port);
}

void BM_Failover(benchmark::State &state) {
  const int first = static_cast<int>(state.range(0));
  server().set_rate(0);
  // Nothing goes to the release server itself.
  zel::testing::set_release_base_url("http://127.0.0.1:9");
  zel::testing::set_release_platform("linux-x64");
  OverloadedMirror overloaded;
  int refusing_fd = -1;
  const std::string refusing = "http://127.0.0.1:" + std::to_string(refusing_port(&refusing_fd));
  const std::string good = server().url() + "/dist";
  const std::string behind = (first == 1 ? refusing : overloaded.url()) + "/dist " + good;
  std::vector<double> alone, failover, added;
  int n = 0;
  for (auto _ : state) {
    double took[2] = {};
    for (int k = 0; k < 2; ++k) {
      const int which = (n + k) % 2;
      setenv("KESTAVOR_ZEL_MIRROR", which == 0 || first == 0 ? good.c_str() : behind.c_str(), 1);
      const std::string root = scratch() + "/failover-" + std::to_string(n) + "-" + std::to_string(which);
      took[which] = timed_install(root);
      zel_cleanup();
      fs::remove_all(root);
    }
    unsetenv("KESTAVOR_ZEL_MIRROR");
    alone.push_back(took[0]);
    failover.push_back(took[1]);
    added.push_back(took[1] - took[0]);
    state.SetIterationTime(took[1]);
    ++n;
  }
  close(refusing_fd);
  zel::testing::set_release_base_url(nullptr);
  zel::testing::set_release_platform(nullptr);
  state.counters["alone_ms"] = median(alone) * 1e3;
  state.counters["failover_ms"] = median(failover) * 1e3;
  state.counters["added_ms"] = median(added) * 1e3;
}
BENCHMARK(BM_Failover)->Arg(0)->Arg(1)->Arg(2)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(6);

void BM_OfflineReinstall(benchmark::State &state) {
  server().set_rate(0);
  zel::testing::set_release_base_url(server().url().c_str());
  zel::testing::set_release_platform("linux-x64");
  // Two roots: one whose archive was downloaded and verified, and so keeps
  // its record; one with the same bytes kept without one.
  const std::string recorded = scratch() + "/recorded";
  const std::string bare = scratch() + "/bare";
  timed_install(recorded);
  fs::create_directories(bare + "/downloads");
  fs::copy_file(recorded + "/downloads/" + k_tarball_name, bare + "/downloads/" + k_tarball_name);
  setenv("KESTAVOR_ZEL_OFFLINE", "1", 1);
  std::vector<double> checked, unchecked, ratios;
  int n = 0;
  for (auto _ : state) {
    double took[2] = {};
    for (int k = 0; k < 2; ++k) {
      const int which = (n + k) % 2;
      const std::string &root = which == 0 ? recorded : bare;
      fs::remove_all(root + "/versions");
      took[which] = timed_install(root);
    }
    checked.push_back(took[0]);
    unchecked.push_back(took[1]);
    ratios.push_back(took[0] / took[1]);
    state.SetIterationTime(took[0]);
    ++n;
  }
  unsetenv("KESTAVOR_ZEL_OFFLINE");
  zel_cleanup();
  zel::testing::set_release_base_url(nullptr);
  zel::testing::set_release_platform(nullptr);
  state.counters["checked_ms"] = median(checked) * 1e3;
  state.counters["unchecked_ms"] = median(unchecked) * 1e3;
  state.counters["ratio"] = median(ratios);
}
BENCHMARK(BM_OfflineReinstall)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace

BENCHMARK_MAIN();
