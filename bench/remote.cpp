// What verification and conditional refresh cost and save, over loopback
// against an in-process HTTP server:
//
//   BM_Verification/0     installs the full-size ZIP archive into fresh
//                         storage roots, alternating verification on and off
//                         (the library's seam) so that both share the
//                         machine's ups and downs; reports the median of
//                         each and the overhead in percent, the median of
//                         the pairs' ratios
//   BM_Verification/1     the same for the Linux archive, with the library
//                         switched to linux-x64 through its seam
//   BM_Signature/0        installs the full-size ZIP archive with its
//                         checksum list signed (a detached signature by an
//                         RSA-4096 key's Ed25519 signing subkey, the build of
//                         an active releaser's key, counted among the
//                         built-in keys through the library's seam) and
//                         unsigned (both signatures 404) in alternation,
//                         reporting the signature's overhead as above
//   BM_Signature/1        the same for the Linux archive
//   BM_IndexRefresh/0     refreshes a stale index that the server answers in
//                         full (it ignores If-None-Match)
//   BM_IndexRefresh/1     refreshes a stale index that the server answers
//                         with 304; both report the bytes received (headers
//                         and body) per refresh
//
//   zel-bench-remote [google-benchmark flags]
//
// The archives come from ZEL_BENCH_ARCHIVE and ZEL_BENCH_TARBALL, else the
// fixtures directory compiled in; the index from ZEL_BENCH_INDEX, else the
// one compiled in.
// Scratch roots go below $TMPDIR (else /tmp) and are removed at the end.
#include <benchmark/benchmark.h>
#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <utime.h>
#include <vector>

#include "in_process.hpp"
#include "kestavor-zel.h"
#include "sha256_hex.hpp"
#include "testing.hpp"

using zel_test::sha256_hex;

namespace {

namespace fs = std::filesystem;
using zel_bench::env_or;
using zel_bench::median;
using zel_bench::read_whole;

constexpr char k_version[] = "v20.11.1";
constexpr char k_etag[] = "\"bench-index-1\"";

// The release server: both archives, their checksum list and the index,
// held in memory and streamed without copies.
class Server {
 public:
  Server()
      : archive_(read_whole("zel-bench-remote", env_or("ZEL_BENCH_ARCHIVE", ZEL_BENCH_DEFAULT_ARCHIVE))),
        tarball_(read_whole("zel-bench-remote", env_or("ZEL_BENCH_TARBALL", ZEL_BENCH_DEFAULT_TARBALL))),
        index_(read_whole("zel-bench-remote", env_or("ZEL_BENCH_INDEX", ZEL_BENCH_DEFAULT_INDEX))) {
    const std::string name = std::string("node-") + k_version + "-win-x64.zip";
    const std::string tar_name = std::string("node-") + k_version + "-linux-x64.tar.gz";
    sums_ = sha256_hex(archive_) + "  " + name + "\n" + sha256_hex(tarball_) + "  " + tar_name + "\n";
    const std::string dir = std::string("/dist/") + k_version + "/";
    server_.Get(dir + name, [this](const httplib::Request &, httplib::Response &res) { stream(res, archive_); });
    server_.Get(dir + tar_name, [this](const httplib::Request &, httplib::Response &res) { stream(res, tarball_); });
    server_.Get(dir + "SHASUMS256.txt", [this](const httplib::Request &, httplib::Response &res) {
      res.set_content(sums_, "text/plain");
    });
    server_.Get(dir + "SHASUMS256.txt.sig", [this](const httplib::Request &, httplib::Response &res) {
      if (signature.empty()) {
        res.status = 404;
      } else {
        res.set_content(signature, "application/pgp-signature");
      }
    });
    server_.Get("/dist/index.json", [this](const httplib::Request &req, httplib::Response &res) {
      res.set_header("ETag", k_etag);
      if (honour_conditional && req.get_header_value("If-None-Match") == k_etag) {
        res.status = 304;
        return;
      }
      stream(res, index_);
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~Server() {
    server_.stop();
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  const std::string &sums() const { return sums_; }

  bool honour_conditional = true;
  std::string signature;  // of the checksum list; empty: 404

 private:
  static void stream(httplib::Response &res, const std::string &body) {
    res.set_content_provider(body.size(), "application/octet-stream",
                             [&body](std::size_t offset, std::size_t length, httplib::DataSink &sink) {
                               return sink.write(body.data() + offset, std::min<std::size_t>(length, 1 << 20));
                             });
  }

  std::string archive_, tarball_, index_, sums_;
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
};

Server &server() {
  static Server s;
  return s;
}

const std::string &scratch() { return zel_bench::scratch("zel-bench-remote"); }

// One installation into a fresh root; its wall time in seconds.
double install_once(bool verify, int n) {
  const std::string root = scratch() + "/install-" + std::to_string(n);
  zel_init(root.c_str());
  zel::testing::set_verification(verify);
  const auto start = std::chrono::steady_clock::now();
  const int rc = zel_install(k_version, nullptr, nullptr);
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  zel_cleanup();
  if (rc != 0) {
    std::fprintf(stderr, "zel-bench-remote: install failed: %s\n", zel_last_error());
    std::exit(1);
  }
  fs::remove_all(root);
  return took.count();
}

// Installs in alternation with install(true, n) and install(false, n), the
// order alternating from iteration to iteration, on the platform of the
// benchmark's argument; sets on_name and off_name to the medians in
// milliseconds and overhead_pct to the median of the pairs' ratios: each
// pair ran back to back, so that is what drifts in the machine's load
// disturb least.
template <class Install>
void alternate(benchmark::State &state, const char *on_name, const char *off_name, Install install) {
  zel::testing::set_release_base_url(server().url().c_str());
  zel::testing::set_release_platform(state.range(0) ? "linux-x64" : "win-x64");
  // The server has only the .tar.gz: the Linux installations take it without asking for the .tar.xz.
  setenv("KESTAVOR_ZEL_ARCHIVE", "gz", 1);
  std::vector<double> on, off, ratios;
  int n = 0;
  for (auto _ : state) {
    const bool on_first = n % 2 == 0;
    double both = 0;
    for (const bool which : {on_first, !on_first}) {
      const double t = install(which, n);
      (which ? on : off).push_back(t);
      both += t;
    }
    ratios.push_back(on.back() / off.back());
    state.SetIterationTime(both);
    ++n;
  }
  zel::testing::set_release_base_url(nullptr);
  zel::testing::set_release_platform(nullptr);
  state.counters[on_name] = median(on) * 1e3;
  state.counters[off_name] = median(off) * 1e3;
  state.counters["overhead_pct"] = (median(ratios) - 1.0) * 100.0;
}

void BM_Verification(benchmark::State &state) {
  alternate(state, "verified_ms", "unverified_ms", install_once);
  zel::testing::set_verification(true);
}
BENCHMARK(BM_Verification)->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(15.0);

// A throwaway key made by gpg in a home of its own, like an active
// releaser's: an RSA-4096 primary key that signs with an Ed25519 subkey.
// Its public key and a detached signature of text.
struct BenchKey {
  std::string public_key;
  std::string signature;
};
BenchKey make_key(const std::string &text) {
  const std::string home = scratch() + "/gnupg";
  fs::create_directories(home);
  fs::permissions(home, fs::perms::owner_all);
  const std::string gpg = "GNUPGHOME=" + home + " gpg --batch --yes --quiet --pinentry-mode loopback --passphrase ''";
  std::ofstream(home + "/list") << text;
  const std::string script =
      gpg + " --quick-gen-key 'Bench <bench@test>' rsa4096 cert never && fpr=$(" + gpg +
      " --with-colons --list-keys bench@test | awk -F: '/^fpr/{print $10; exit}') && " + gpg +
      " --quick-add-key $fpr ed25519 sign never && sub=$(" + gpg +
      " --with-colons --list-keys bench@test | awk -F: '/^fpr/{f=$10} END{print f}') && " + gpg +
      " -u $sub! --detach-sign -o " + home + "/list.sig " + home + "/list && " + gpg + " --armor --export bench@test >" +
      home + "/key.asc";
  const int rc = std::system(("(" + script + ") 2>/dev/null").c_str());
  std::system(("GNUPGHOME=" + home + " gpgconf --kill gpg-agent >/dev/null 2>&1").c_str());
  if (rc != 0) {
    std::fprintf(stderr, "zel-bench-remote: gpg could not make the bench key\n");
    std::exit(2);
  }
  return {read_whole("zel-bench-remote", home + "/key.asc"), read_whole("zel-bench-remote", home + "/list.sig")};
}

void BM_Signature(benchmark::State &state) {
  static const BenchKey key = make_key(server().sums());
  zel::testing::set_extra_built_in_key(key.public_key.c_str());
  alternate(state, "signed_ms", "unsigned_ms", [](bool signed_list, int n) {
    server().signature = signed_list ? key.signature : "";
    return install_once(true, n);
  });
  server().signature.clear();
  zel::testing::set_extra_built_in_key(nullptr);
}
BENCHMARK(BM_Signature)->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(15.0);

void BM_IndexRefresh(benchmark::State &state) {
  const bool conditional = state.range(0) != 0;
  server().honour_conditional = conditional;
  zel::testing::set_release_base_url(server().url().c_str());
  const std::string root = scratch() + "/index";
  zel_init(root.c_str());
  const std::string cache = root + "/index_cache.json";
  zel_list_remote_json(0);  // the first download keeps the entity tag
  long long received = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const std::time_t old = std::time(nullptr) - 7200;
    const utimbuf times{old, old};
    utime(cache.c_str(), &times);
    state.ResumeTiming();
    benchmark::DoNotOptimize(zel_list_remote_json(0));
    received = zel::testing::last_transfer_received();
  }
  zel_cleanup();
  fs::remove_all(root);
  zel::testing::set_release_base_url(nullptr);
  server().honour_conditional = true;
  state.counters["bytes_received"] = static_cast<double>(received);
}
BENCHMARK(BM_IndexRefresh)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
