// What a full-size Linux installation costs on a link of a given speed,
// against the bare transfer of its archive over the same link, in the same
// run. The server paces its answers with a token bucket (paced_server.hpp;
// 10^6 bytes per MB).
//
//   BM_Formats/R   R = 5, 10, 20, 40, 100 MB/s, and 0: as fast as loopback
//                  carries it
//
// Each iteration runs, in an order that rotates, six contenders: the
// installation of v20.11.1 forced to the .tar.gz and to the .tar.xz
// (KESTAVOR_ZEL_ARCHIVE), the automatic one in a fresh storage root that
// knows nothing ("first") and in a root that has installed at that rate
// before ("known": one untimed installation there first), and the bare
// transfer of each archive into a file through the library's own
// downloader. Every installation is a process of its own (zel-bench-driver
// with the linux-x64 loopback copy of the library and KESTAVOR_ZEL_MIRROR
// naming this server), downloading with its checksum list and unpacking
// durably, as a user's call does; its peak resident memory (its VmHWM, as
// the driver reports it) is set against that of a process that only loads
// the library.
// Every timed run starts after sync, so that no run pays for another's
// writeback. The counters are medians, and the ratios medians of the
// ratios within an iteration, with their least and greatest (_lo, _hi);
// first_gz and known_gz count the iterations whose automatic installation
// ended with the .tar.gz.
//
//   BM_Throttled/R R = 40, 100 and 0: the .tar.gz installation in this
//                  process, unpacked while it arrives and (through the
//                  library's seam) once it is complete, against the bare
//                  transfer; held counts the streamed installations that
//                  waited for the archive's digest at the bound on what an
//                  unchecked archive may stage (a real release never
//                  should).
//
//   zel-bench-throttled [google-benchmark flags]
//
// The archives come from ZEL_BENCH_TARBALL and ZEL_BENCH_TARBALL_XZ, else
// the fixtures directory compiled in. Scratch roots go below $TMPDIR (else
// /tmp) and are removed at the end.
#include <benchmark/benchmark.h>
#include <httplib.h>
#include <spawn.h>
#include <sys/wait.h>
#include <fcntl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "download.hpp"
#include "in_process.hpp"
#include "kestavor-zel.h"
#include "paced_server.hpp"
#include "testing.hpp"

extern char **environ;

namespace {

namespace fs = std::filesystem;
using zel_bench::env_or;
using zel_bench::median;
using zel_bench::read_whole;
using clock_type = std::chrono::steady_clock;

constexpr char k_version[] = "v20.11.1";
constexpr char k_gz_name[] = "node-v20.11.1-linux-x64.tar.gz";
constexpr char k_xz_name[] = "node-v20.11.1-linux-x64.tar.xz";

// Both archives and their checksum list, paced (paced_server.hpp).
zel_bench::PacedServer &server() {
  static zel_bench::PacedServer s(
      {{read_whole("zel-bench-throttled", env_or("ZEL_BENCH_TARBALL", ZEL_BENCH_DEFAULT_TARBALL)), k_gz_name},
       {read_whole("zel-bench-throttled", env_or("ZEL_BENCH_TARBALL_XZ", ZEL_BENCH_DEFAULT_TARBALL_XZ)), k_xz_name}},
      k_version);
  return s;
}
constexpr std::size_t k_gz = 0;  // the archives' places in the server
constexpr std::size_t k_xz = 1;

const std::string &scratch() { return zel_bench::scratch("zel-bench-throttled"); }

[[noreturn]] void fail(const char *what, const std::string &why) {
  std::fprintf(stderr, "zel-bench-throttled: %s failed: %s\n", what, why.c_str());
  std::exit(1);
}

struct run {
  double seconds;
  long maxrss_kib;
};

// The driver in a process of its own, with the linux-x64 loopback copy of
// the library talking to this server, and KESTAVOR_ZEL_ARCHIVE set to
// choice: its time from the start to its end and its peak resident memory.
run run_driver(const std::vector<std::string> &args, const char *choice) {
  // Without certificate settings, whose bundles libcurl would hold in
  // memory for each transfer (the server speaks plain HTTP).
  std::vector<std::string> env;
  for (char **e = environ; *e; ++e) {
    const std::string entry = *e;
    bool kept = true;
    for (const char *drop :
         {"LD_LIBRARY_PATH=", "KESTAVOR_ZEL_", "SSL_CERT_FILE=", "SSL_CERT_DIR=", "NODE_EXTRA_CA_CERTS="}) {
      kept = kept && entry.rfind(drop, 0) != 0;
    }
    if (kept) env.push_back(entry);
  }
  env.push_back(std::string("LD_LIBRARY_PATH=") + ZEL_BENCH_LINUX_LIBDIR);
  env.push_back("KESTAVOR_ZEL_MIRROR=" + server().url() + "/dist");
  env.push_back(std::string("KESTAVOR_ZEL_ARCHIVE=") + choice);
  std::vector<char *> envp, argv;
  for (std::string &e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> all{ZEL_BENCH_DRIVER};
  all.insert(all.end(), args.begin(), args.end());
  for (std::string &a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  // Its report of its peak memory comes through a pipe, read once it has
  // ended (a few lines: the pipe holds them).
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) fail("pipe", "");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, report[1], 2);
  const auto start = clock_type::now();
  pid_t pid = 0;
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) fail("spawn", argv[0]);
  posix_spawn_file_actions_destroy(&actions);
  close(report[1]);
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) fail("wait", argv[0]);
  const std::chrono::duration<double> took = clock_type::now() - start;
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = read(report[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
  close(report[0]);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) fail("the driver", args[0] + " " + choice + ": " + text);
  const std::size_t at = text.find("hwm_kib ");
  return {took.count(), at == std::string::npos ? 0 : std::atol(text.c_str() + at + 8)};
}

// An installation into root (made afresh unless keep_record, which keeps
// what it remembers and empties the rest), after sync; which archive it kept
// goes to *took_gz.
run install_process(const std::string &root, const char *choice, bool keep_record, bool *took_gz) {
  if (keep_record) {
    fs::remove_all(root + "/versions");
    fs::remove_all(root + "/downloads");
  } else {
    fs::remove_all(root);
  }
  sync();
  const run r = run_driver({"--rss", "install", root, k_version}, choice);
  if (took_gz) *took_gz = fs::exists(root + "/downloads/" + k_gz_name);
  if (!keep_record) fs::remove_all(root);
  return r;
}

double transfer_once(std::size_t archive) {
  const std::string dest = scratch() + "/transfer";
  sync();
  const auto start = clock_type::now();
  const int rc = zel::http_download_to_file(server().archive_url(archive).c_str(), dest.c_str(), nullptr, nullptr);
  const std::chrono::duration<double> took = clock_type::now() - start;
  if (rc != 0) fail("transfer", zel_last_error());
  fs::remove(dest);
  return took.count();
}

long load_only_kib() {
  std::vector<double> kib;
  for (int i = 0; i < 5; ++i) kib.push_back(static_cast<double>(run_driver({"--rss", "load"}, "auto").maxrss_kib));
  return static_cast<long>(median(kib));
}

// Medians, and the least and greatest of a ratio, as counters.
void set_ratio(benchmark::State &state, const std::string &name, const std::vector<double> &v) {
  state.counters[name] = median(v);
  state.counters[name + "_lo"] = *std::min_element(v.begin(), v.end());
  state.counters[name + "_hi"] = *std::max_element(v.begin(), v.end());
}

void BM_Formats(benchmark::State &state) {
  const double rate = static_cast<double>(state.range(0)) * 1e6;
  server().set_rate(rate);
  const long load_kib = load_only_kib();
  const std::string known_root = scratch() + "/known-" + std::to_string(state.range(0));
  bool took_gz = false;
  install_process(known_root, "auto", true, &took_gz);  // the root learns this link
  enum { gz, xz, first, known, transfer_gz, transfer_xz, contenders };
  static const char *const k_names[contenders] = {"gz", "xz", "first", "known", "transfer_gz", "transfer_xz"};
  std::map<int, std::vector<double>> ms, rss;
  std::vector<double> xz_over_transfer, first_over_best, known_over_best, gz_over_transfer;
  int first_gz = 0, known_gz = 0, n = 0;
  for (auto _ : state) {
    double took[contenders] = {};
    double all = 0;
    for (int k = 0; k < contenders; ++k) {
      const int which = (n + k) % contenders;
      run r{0, 0};
      switch (which) {
        case gz:
          r = install_process(scratch() + "/gz", "gz", false, nullptr);
          break;
        case xz:
          r = install_process(scratch() + "/xz", "xz", false, nullptr);
          break;
        case first:
          r = install_process(scratch() + "/first", "auto", false, &took_gz);
          first_gz += took_gz;
          break;
        case known:
          r = install_process(known_root, "auto", true, &took_gz);
          known_gz += took_gz;
          break;
        case transfer_gz:
          r.seconds = transfer_once(k_gz);
          break;
        case transfer_xz:
          r.seconds = transfer_once(k_xz);
          break;
      }
      took[which] = r.seconds;
      all += r.seconds;
      ms[which].push_back(r.seconds * 1e3);
      if (r.maxrss_kib > 0) rss[which].push_back(static_cast<double>(r.maxrss_kib - load_kib) / 1024.0);
    }
    const double best = std::min(took[gz], took[xz]);
    xz_over_transfer.push_back(took[xz] / took[transfer_xz]);
    gz_over_transfer.push_back(took[gz] / took[transfer_gz]);
    first_over_best.push_back(took[first] / best);
    known_over_best.push_back(took[known] / best);
    state.SetIterationTime(all);
    ++n;
  }
  fs::remove_all(known_root);
  for (int k = 0; k < contenders; ++k) state.counters[std::string(k_names[k]) + "_ms"] = median(ms[k]);
  set_ratio(state, "xz_over_transfer", xz_over_transfer);
  set_ratio(state, "gz_over_transfer", gz_over_transfer);
  set_ratio(state, "first_over_best", first_over_best);
  set_ratio(state, "known_over_best", known_over_best);
  for (int k : {gz, xz, first, known}) {
    state.counters[std::string(k_names[k]) + "_rss_mib"] = median(rss[k]);
    state.counters[std::string(k_names[k]) + "_rss_max"] = *std::max_element(rss[k].begin(), rss[k].end());
  }
  state.counters["first_gz"] = first_gz;
  state.counters["known_gz"] = known_gz;
}
BENCHMARK(BM_Formats)
    ->Arg(5)
    ->Arg(10)
    ->Arg(20)
    ->Arg(40)
    ->Arg(100)
    ->Arg(0)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);

double install_once(int n, bool streaming) {
  const std::string root = scratch() + "/install-" + std::to_string(n);
  zel_init(root.c_str());
  zel::testing::set_streaming(streaming);
  sync();
  const auto start = clock_type::now();
  const int rc = zel_install(k_version, nullptr, nullptr);
  const std::chrono::duration<double> took = clock_type::now() - start;
  if (rc != 0) fail("install", zel_last_error());
  zel::testing::set_streaming(true);
  zel_cleanup();
  fs::remove_all(root);
  return took.count();
}

void BM_Throttled(benchmark::State &state) {
  server().set_rate(static_cast<double>(state.range(0)) * 1e6);
  zel::testing::set_release_base_url(server().url().c_str());
  zel::testing::set_release_platform("linux-x64");
  setenv("KESTAVOR_ZEL_ARCHIVE", "gz", 1);
  std::vector<double> installs, unstreamed, transfers, ratios, unstreamed_ratios;
  const unsigned held_before = zel::testing::held_unpackings();
  int n = 0;
  for (auto _ : state) {
    double took[3] = {};
    double both = 0;
    for (int k = 0; k < 3; ++k) {
      const int which = (n + k) % 3;
      took[which] = which == 2 ? transfer_once(k_gz) : install_once(n, which == 0);
      both += took[which];
    }
    installs.push_back(took[0]);
    unstreamed.push_back(took[1]);
    transfers.push_back(took[2]);
    ratios.push_back(took[0] / took[2]);
    unstreamed_ratios.push_back(took[1] / took[2]);
    state.SetIterationTime(both);
    ++n;
  }
  unsetenv("KESTAVOR_ZEL_ARCHIVE");
  zel::testing::set_release_base_url(nullptr);
  zel::testing::set_release_platform(nullptr);
  state.counters["install_ms"] = median(installs) * 1e3;
  state.counters["unstreamed_ms"] = median(unstreamed) * 1e3;
  state.counters["transfer_ms"] = median(transfers) * 1e3;
  state.counters["ratio"] = median(ratios);
  state.counters["unstreamed_ratio"] = median(unstreamed_ratios);
  state.counters["held"] = zel::testing::held_unpackings() - held_before;
}
BENCHMARK(BM_Throttled)->Arg(40)->Arg(100)->Arg(0)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(8);

}  // namespace

BENCHMARK_MAIN();
