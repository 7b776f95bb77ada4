// What a full-size Linux installation costs on a link of a given speed,
// against the bare transfer of the same archive over the same link, in the
// same run:
//
//   BM_Throttled/40    the server sends at most 40 MB/s (10^6 bytes)
//   BM_Throttled/100   at most 100 MB/s
//   BM_Throttled/0     as fast as loopback carries it
//
// Each iteration runs, in an order that rotates, an installation of v20.11.1
// into a fresh storage root (download with its checksum list, durable
// unpacking, as a user's call does), the same installation with the archive
// unpacked only once it is complete (the library's seam), and the bare
// download of the archive into a file through the library's own downloader;
// every timed run starts after sync, so no run pays for another's
// writeback. The counters are the medians of each and the medians of the
// ratios within an iteration, and held: how many of the streamed
// installations waited for the archive's digest at the bound on what an
// unchecked archive may stage (a real release never should).
//
// The server paces its answers with a token bucket (paced_server.hpp).
//
//   zel-bench-throttled [google-benchmark flags]
//
// The archive comes from ZEL_BENCH_TARBALL, else the fixtures directory
// compiled in. Scratch roots go below $TMPDIR (else /tmp) and are removed at
// the end.
#include <benchmark/benchmark.h>
#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "download.hpp"
#include "in_process.hpp"
#include "paced_server.hpp"
#include "kestavor-zel.h"
#include "testing.hpp"

namespace {

namespace fs = std::filesystem;
using zel_bench::median;
using clock_type = std::chrono::steady_clock;

constexpr char k_version[] = "v20.11.1";

zel_bench::PacedServer &server() {
  return zel_bench::linux_release_server("zel-bench-throttled", ZEL_BENCH_DEFAULT_TARBALL);
}

const std::string &scratch() { return zel_bench::scratch("zel-bench-throttled"); }

[[noreturn]] void fail(const char *what) {
  std::fprintf(stderr, "zel-bench-throttled: %s failed: %s\n", what, zel_last_error());
  std::exit(1);
}

double install_once(int n, bool streaming) {
  const std::string root = scratch() + "/install-" + std::to_string(n);
  zel_init(root.c_str());
  zel::testing::set_streaming(streaming);
  sync();
  const auto start = clock_type::now();
  const int rc = zel_install(k_version, nullptr, nullptr);
  const std::chrono::duration<double> took = clock_type::now() - start;
  if (rc != 0) fail("install");
  zel::testing::set_streaming(true);
  zel_cleanup();
  fs::remove_all(root);
  return took.count();
}

double transfer_once(int n) {
  const std::string dest = scratch() + "/transfer-" + std::to_string(n);
  sync();
  const auto start = clock_type::now();
  const int rc = zel::http_download_to_file(server().archive_url().c_str(), dest.c_str(), nullptr, nullptr);
  const std::chrono::duration<double> took = clock_type::now() - start;
  if (rc != 0) fail("transfer");
  fs::remove(dest);
  return took.count();
}

void BM_Throttled(benchmark::State &state) {
  server().set_rate(static_cast<double>(state.range(0)) * 1e6);
  zel::testing::set_release_base_url(server().url().c_str());
  zel::testing::set_release_platform("linux-x64");
  std::vector<double> installs, unstreamed, transfers, ratios, unstreamed_ratios;
  const unsigned held_before = zel::testing::held_unpackings();
  int n = 0;
  for (auto _ : state) {
    double took[3] = {};
    double both = 0;
    for (int k = 0; k < 3; ++k) {
      const int which = (n + k) % 3;
      took[which] = which == 2 ? transfer_once(n) : install_once(n, which == 0);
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
