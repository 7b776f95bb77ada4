// Microbenchmarks of the entry points, each beside its floor: the least work
// that gives the same answer, measured in the same binary. Repetitions of all
// benchmarks are interleaved at random, and the run ends with one line per
// ratio (entry point / floor) built from the medians.
//
//   zel-bench-micro [google-benchmark flags]
//
// The release index comes from ZEL_BENCH_INDEX, else from the tests' copy
// directory compiled in. Scratch files go below $TMPDIR (else /tmp) and are
// removed at the end.
#include <benchmark/benchmark.h>
#include <simdjson.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "kestavor-zel.h"
#include "version_order_cases.hpp"

namespace {

namespace fs = std::filesystem;

// ---- Scratch tree -----------------------------------------------------------

struct Scratch {
  std::string top;             // removed at exit
  std::string root;            // storage root given to zel_init
  std::string cache;           // root/index_cache.json
  std::string versions;        // root/versions, 256 version directories
  std::string detect_dir[3];   // one project directory per detection source
  std::string detect_file[3];  // the file in it
  std::string index_text;      // the release index, byte for byte
  std::size_t installed_count = 0;
};

Scratch g;

const char *const k_sources[3] = {".zelrc", ".node-version", "package.json"};

// A project's package.json of ordinary size, "engines" near its end.
const char k_package_json[] = R"({
  "name": "harbour-dashboard",
  "version": "3.4.1",
  "private": true,
  "description": "Operations dashboard for the harbour scheduling service",
  "license": "MIT",
  "type": "module",
  "main": "dist/index.js",
  "scripts": {
    "build": "tsc -p tsconfig.build.json && vite build",
    "dev": "vite --host 0.0.0.0",
    "lint": "eslint --max-warnings 0 \"src/**/*.{ts,tsx}\"",
    "test": "vitest run --coverage",
    "format": "prettier --write .",
    "preview": "vite preview"
  },
  "dependencies": {
    "@tanstack/react-query": "^5.17.19",
    "axios": "^1.6.5",
    "date-fns": "^3.3.1",
    "react": "^18.2.0",
    "react-dom": "^18.2.0",
    "react-router-dom": "^6.21.3",
    "zod": "^3.22.4",
    "zustand": "^4.5.0"
  },
  "devDependencies": {
    "@types/node": "^20.11.5",
    "@types/react": "^18.2.48",
    "@types/react-dom": "^18.2.18",
    "@vitejs/plugin-react": "^4.2.1",
    "eslint": "^8.56.0",
    "prettier": "^3.2.4",
    "typescript": "^5.3.3",
    "vite": "^5.0.12",
    "vitest": "^1.2.1"
  },
  "browserslist": ["> 0.5%", "last 2 versions", "not dead"],
  "engines": {
    "npm": ">=10.2.0",
    "node": ">=20.11.1"
  },
  "packageManager": "npm@10.2.4"
}
)";

void write_file(const std::string &path, const std::string &text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out) {
    std::fprintf(stderr, "zel-bench-micro: cannot write %s\n", path.c_str());
    std::exit(1);
  }
}

std::string read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "zel-bench-micro: cannot read %s\n", path.c_str());
    std::exit(1);
  }
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void remove_scratch() {
  if (g.top.empty()) return;
  zel_cleanup();
  std::error_code ec;
  fs::remove_all(g.top, ec);
}

// The storage root holds the release index as its cache and the version
// directories named after the 256 newest releases, with current pointing at
// one of them; three project directories hold one detection source each.
void make_scratch() {
  const char *index_path = std::getenv("ZEL_BENCH_INDEX");
  if (!index_path || !*index_path) index_path = ZEL_BENCH_DEFAULT_INDEX;
  g.index_text = read_file(index_path);

  const char *tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/zel-bench-micro.XXXXXX";
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  if (!mkdtemp(buf.data())) {
    std::fprintf(stderr, "zel-bench-micro: mkdtemp %s: %s\n", pattern.c_str(), std::strerror(errno));
    std::exit(1);
  }
  g.top = buf.data();
  std::atexit(remove_scratch);

  g.root = g.top + "/root";
  g.cache = g.root + "/index_cache.json";
  g.versions = g.root + "/versions";
  fs::create_directories(g.versions);
  write_file(g.cache, g.index_text);

  simdjson::dom::parser parser;
  simdjson::padded_string padded(g.index_text);
  simdjson::dom::array releases;
  if (parser.parse(padded).get_array().get(releases) != simdjson::SUCCESS) {
    std::fprintf(stderr, "zel-bench-micro: %s is not a JSON array\n", index_path);
    std::exit(1);
  }
  std::string current;
  for (simdjson::dom::element release : releases) {
    if (g.installed_count == 256) break;
    std::string_view version;
    if (release["version"].get_string().get(version) != simdjson::SUCCESS) continue;
    fs::create_directory(g.versions + "/" + std::string(version));
    if (current.empty() || version == "v20.11.1") current = version;
    ++g.installed_count;
  }
  fs::create_directory_symlink(g.versions + "/" + current, g.root + "/current");

  const char *contents[3] = {"20.11.1\n", "v18.19.0\n", k_package_json};
  for (int i = 0; i < 3; ++i) {
    g.detect_dir[i] = g.top + "/project-" + std::to_string(i);
    fs::create_directory(g.detect_dir[i]);
    g.detect_file[i] = g.detect_dir[i] + "/" + k_sources[i];
    write_file(g.detect_file[i], contents[i]);
  }

  zel_init(g.root.c_str());
}

// Gives the cache the current time as its modification time, so the listing
// reads it as it is and never asks the release server.
bool touch_cache() { return utimensat(AT_FDCWD, g.cache.c_str(), nullptr, 0) == 0; }

// ---- Remote listing ---------------------------------------------------------

void bm_remote_listing(benchmark::State &state, int lts_only) {
  if (!touch_cache()) {
    state.SkipWithError("cannot touch the index cache");
    return;
  }
  struct stat before {};
  stat(g.cache.c_str(), &before);
  const char *text = "";
  for (auto _ : state) {
    text = zel_list_remote_json(lts_only);
    benchmark::DoNotOptimize(text);
  }
  struct stat after {};
  stat(g.cache.c_str(), &after);
  if (std::strcmp(text, "[]") == 0) {
    state.SkipWithError(zel_last_error());
  } else if (after.st_mtim.tv_sec != before.st_mtim.tv_sec || after.st_mtim.tv_nsec != before.st_mtim.tv_nsec ||
             zel_last_error()[0] != '\0') {
    state.SkipWithError("the listing refreshed its cache");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * g.index_text.size()));
  state.counters["out_bytes"] = static_cast<double>(std::strlen(text));
}

// Parses text again and again with one parser of the given capacity,
// allocated before the loop.
void parse_repeatedly(benchmark::State &state, const simdjson::padded_string &text, std::size_t capacity) {
  simdjson::dom::parser parser;
  if (parser.allocate(capacity) != simdjson::SUCCESS) {
    state.SkipWithError("cannot allocate the parser");
    return;
  }
  for (auto _ : state) {
    simdjson::dom::element root;
    auto error = parser.parse(text.data(), text.size(), false).get(root);
    benchmark::DoNotOptimize(error);
    benchmark::DoNotOptimize(root);
  }
}

// Floor: a strict DOM parse of the same bytes, already in memory, with a
// parser allocated once; no output.
void bm_floor_remote_parse(benchmark::State &state) {
  const simdjson::padded_string padded(g.index_text);
  parse_repeatedly(state, padded, padded.size());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * g.index_text.size()));
}

// For attribution only: the same parse after reading the cache file into a
// buffer allocated once.
void bm_floor_remote_read_parse(benchmark::State &state) {
  simdjson::padded_string buffer(g.index_text.size() + 4096);
  simdjson::dom::parser parser;
  if (parser.allocate(buffer.size()) != simdjson::SUCCESS) {
    state.SkipWithError("cannot allocate the parser");
    return;
  }
  for (auto _ : state) {
    int fd = open(g.cache.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    fstat(fd, &st);
    ssize_t n = read(fd, buffer.data(), static_cast<std::size_t>(st.st_size));
    close(fd);
    simdjson::dom::element root;
    auto error = parser.parse(buffer.data(), static_cast<std::size_t>(n), false).get(root);
    benchmark::DoNotOptimize(error);
    benchmark::DoNotOptimize(root);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * g.index_text.size()));
}

// ---- Installed listing ------------------------------------------------------

void bm_installed_listing(benchmark::State &state) {
  const char *text = "";
  for (auto _ : state) {
    text = zel_list_installed_json();
    benchmark::DoNotOptimize(text);
  }
  if (std::strcmp(text, "[]") == 0) state.SkipWithError("empty installed listing");
  state.counters["out_bytes"] = static_cast<double>(std::strlen(text));
}

// Floor: one readdir pass over the versions directory with one status query
// per entry, relative to the open directory.
void bm_floor_readdir_stat(benchmark::State &state) {
  std::size_t found = 0;
  for (auto _ : state) {
    found = 0;
    DIR *dir = opendir(g.versions.c_str());
    if (!dir) break;
    int dfd = dirfd(dir);
    while (struct dirent *entry = readdir(dir)) {
      const char *name = entry->d_name;
      if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
      struct stat st;
      if (fstatat(dfd, name, &st, 0) == 0 && S_ISDIR(st.st_mode)) ++found;
    }
    closedir(dir);
    benchmark::DoNotOptimize(found);
  }
  if (found != g.installed_count) state.SkipWithError("the floor found another count");
}

// ---- Detection --------------------------------------------------------------

const char *const k_expected_detect[3] = {"v20.11.1", "v18.19.0", "v20.11.1"};

void bm_detect(benchmark::State &state, int source) {
  const char *dir = g.detect_dir[source].c_str();
  const char *text = "";
  for (auto _ : state) {
    text = zel_detect_version_from_dir(dir);
    benchmark::DoNotOptimize(text);
  }
  if (std::strcmp(text, k_expected_detect[source]) != 0) state.SkipWithError("detected another version");
}

// Floor: open and one read of the same file, closed again.
void bm_floor_read(benchmark::State &state, int source) {
  static char buffer[64 * 1024];
  const char *path = g.detect_file[source].c_str();
  ssize_t n = 0;
  for (auto _ : state) {
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    n = read(fd, buffer, sizeof buffer);
    close(fd);
    benchmark::DoNotOptimize(n);
    benchmark::ClobberMemory();
  }
  if (n <= 0) state.SkipWithError("nothing read");
}

// Floor of package.json: open, read and a strict parse with a parser allocated
// once, then the lookup of engines.node.
//
// With lookups: first the two status queries that find no .zelrc and no
// .node-version, as any detection from package.json must. That is the least
// work that gives the same answer, and so the floor its goal is set against;
// without them the figure is for attribution.
void bm_floor_package_read_parse(benchmark::State &state, bool lookups) {
  const std::string absent[2] = {g.detect_dir[2] + "/" + k_sources[0], g.detect_dir[2] + "/" + k_sources[1]};
  const char *path = g.detect_file[2].c_str();
  simdjson::padded_string buffer(64 * 1024);
  simdjson::dom::parser parser;
  if (parser.allocate(buffer.size()) != simdjson::SUCCESS) {
    state.SkipWithError("cannot allocate the parser");
    return;
  }
  std::string_view node;
  for (auto _ : state) {
    if (lookups) {
      struct stat st;
      int found = stat(absent[0].c_str(), &st) == 0;
      found += stat(absent[1].c_str(), &st) == 0;
      benchmark::DoNotOptimize(found);
    }
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    ssize_t n = read(fd, buffer.data(), buffer.size());
    close(fd);
    node = {};
    simdjson::dom::element root;
    if (n > 0 && parser.parse(buffer.data(), static_cast<std::size_t>(n), false).get(root) == simdjson::SUCCESS) {
      auto error = root["engines"]["node"].get_string().get(node);
      benchmark::DoNotOptimize(error);
    }
    benchmark::DoNotOptimize(node);
  }
  if (node != ">=20.11.1") state.SkipWithError("engines.node not found");
}

// For attribution only: the strict parse alone, of bytes already in memory.
void bm_floor_package_parse(benchmark::State &state) {
  const simdjson::padded_string padded(std::string_view(k_package_json, sizeof k_package_json - 1));
  parse_repeatedly(state, padded, 64 * 1024);
}

// ---- Version order ----------------------------------------------------------

using zel_test::CompareCase;
const std::vector<CompareCase> &k_compare_table = zel_test::version_order_cases();
const std::size_t k_compare_rows = k_compare_table.size();

// One iteration orders every pair of the table once.
void bm_semver_table(benchmark::State &state) {
  for (const CompareCase &row : k_compare_table) {
    if (zel_semver_compare(row.a, row.b) != row.expected) {
      state.SkipWithError("a comparison gave another result");
      return;
    }
  }
  for (auto _ : state) {
    for (const CompareCase &row : k_compare_table) {
      const char *a = row.a, *b = row.b;
      benchmark::DoNotOptimize(a);
      benchmark::DoNotOptimize(b);
      int result = zel_semver_compare(a, b);
      benchmark::DoNotOptimize(result);
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * k_compare_rows));
}

// ---- Ratios -----------------------------------------------------------------

struct Ratio {
  const char *label;   // printed as "ratio <label>"
  const char *entry;   // benchmark names
  const char *floor;
  double goal;         // at most this; 0 for attribution only
};

const Ratio k_ratios[] = {
    {"ls-remote-all/parse", "remote_listing/all", "floor/remote_parse", 1.5},
    {"ls-remote-lts/parse", "remote_listing/lts", "floor/remote_parse", 1.5},
    {"ls-remote-all/read+parse", "remote_listing/all", "floor/remote_read_parse", 0},
    {"ls-installed-256/readdir+stat", "installed_listing/256", "floor/readdir_stat/256", 2.0},
    {"detect-zelrc/read", "detect/.zelrc", "floor/read/.zelrc", 2.0},
    {"detect-node-version/read", "detect/.node-version", "floor/read/.node-version", 2.0},
    // Detection from package.json against its floor: the two lookups of the
    // absent version files it must make first, then open, read and parse.
    {"detect-package-json/lookups+read+parse", "detect/package.json", "floor/lookups_read_parse/package.json", 1.5},
    {"detect-package-json/read+parse", "detect/package.json", "floor/read_parse/package.json", 0},
    {"detect-package-json/read", "detect/package.json", "floor/read/package.json", 0},
    {"detect-package-json/parse", "detect/package.json", "floor/parse/package.json", 0},
    // What the two lookups alone add to the bare read and parse.
    {"lookups+read+parse/read+parse", "floor/lookups_read_parse/package.json", "floor/read_parse/package.json", 0},
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Shows the aggregates only, keeps every repetition's time per iteration (in
// ns, real time), and prints the ratios once all benchmarks have run.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  RatioReporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular) {}

  void ReportRuns(const std::vector<Run> &runs) override {
    std::vector<Run> shown;
    for (const Run &run : runs) {
      if (run.run_type == Run::RT_Iteration) {
        if (!run.error_occurred && run.iterations > 0)
          samples_[run.run_name.function_name].push_back(run.real_accumulated_time /
                                                         static_cast<double>(run.iterations) * 1e9);
        if (run.error_occurred || run.repetitions <= 1) shown.push_back(run);
      } else {
        shown.push_back(run);
      }
    }
    if (!shown.empty()) ConsoleReporter::ReportRuns(shown);
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    std::FILE *out = stdout;
    std::fflush(out);
    std::fprintf(out, "\nmedians (ns per call, real time; spread min..max over repetitions)\n");
    for (auto &[name, v] : samples_) {
      auto [lo, hi] = std::minmax_element(v.begin(), v.end());
      std::fprintf(out, "  %-32s %12.1f  (%.1f..%.1f, n=%zu)\n", name.c_str(), median(v), *lo, *hi, v.size());
    }
    auto semver = samples_.find("semver_compare/table");
    if (semver != samples_.end())
      std::fprintf(out, "  semver_compare: %.1f ns per comparison over %zu rows\n",
                   median(semver->second) / static_cast<double>(k_compare_rows), k_compare_rows);
    std::fprintf(out, "\n");
    for (const Ratio &r : k_ratios) {
      auto e = samples_.find(r.entry), f = samples_.find(r.floor);
      if (e == samples_.end() || f == samples_.end()) continue;
      double ratio = median(e->second) / median(f->second);
      // Spread: the ratio's range between the quartiles of the two series.
      std::vector<double> es = e->second, fs = f->second;
      std::sort(es.begin(), es.end());
      std::sort(fs.begin(), fs.end());
      double lo = es[es.size() / 4] / fs[(fs.size() * 3) / 4];
      double hi = es[(es.size() * 3) / 4] / fs[fs.size() / 4];
      std::fprintf(out, "ratio %s %.2f\n", r.label, ratio);
      if (r.goal > 0)
        std::fprintf(out, "      goal <= %.2f: %s   (interquartile %.2f..%.2f)\n", r.goal,
                     ratio <= r.goal ? "met" : "MISSED", lo, hi);
      else
        std::fprintf(out, "      attribution only   (interquartile %.2f..%.2f)\n", lo, hi);
    }
    std::fflush(out);
  }

 private:
  std::map<std::string, std::vector<double>> samples_;
};

bool has_flag(int argc, char **argv, const char *prefix) {
  for (int i = 1; i < argc; ++i)
    if (std::strncmp(argv[i], prefix, std::strlen(prefix)) == 0) return true;
  return false;
}

}  // namespace

int main(int argc, char **argv) {
  make_scratch();

  benchmark::RegisterBenchmark("remote_listing/all", bm_remote_listing, 0);
  benchmark::RegisterBenchmark("remote_listing/lts", bm_remote_listing, 1);
  benchmark::RegisterBenchmark("floor/remote_parse", bm_floor_remote_parse);
  benchmark::RegisterBenchmark("floor/remote_read_parse", bm_floor_remote_read_parse);
  benchmark::RegisterBenchmark("installed_listing/256", bm_installed_listing);
  benchmark::RegisterBenchmark("floor/readdir_stat/256", bm_floor_readdir_stat);
  for (int i = 0; i < 3; ++i) {
    benchmark::RegisterBenchmark((std::string("detect/") + k_sources[i]).c_str(), bm_detect, i);
    benchmark::RegisterBenchmark((std::string("floor/read/") + k_sources[i]).c_str(), bm_floor_read, i);
  }
  benchmark::RegisterBenchmark("floor/read_parse/package.json", bm_floor_package_read_parse, false);
  benchmark::RegisterBenchmark("floor/parse/package.json", bm_floor_package_parse);
  benchmark::RegisterBenchmark("floor/lookups_read_parse/package.json", bm_floor_package_read_parse, true);
  benchmark::RegisterBenchmark("semver_compare/table", bm_semver_table);

  // Defaults for a shared, noisy machine: several short repetitions of every
  // benchmark, interleaved at random, reported as aggregates. Flags given on
  // the command line win.
  std::vector<char *> args(argv, argv + argc);
  std::string reps = "--benchmark_repetitions=12", interleave = "--benchmark_enable_random_interleaving=true",
              min_time = "--benchmark_min_time=0.1", unit = "--benchmark_time_unit=us";
  if (!has_flag(argc, argv, "--benchmark_repetitions")) args.push_back(reps.data());
  if (!has_flag(argc, argv, "--benchmark_enable_random_interleaving")) args.push_back(interleave.data());
  if (!has_flag(argc, argv, "--benchmark_min_time")) args.push_back(min_time.data());
  if (!has_flag(argc, argv, "--benchmark_time_unit")) args.push_back(unit.data());
  int args_count = static_cast<int>(args.size());
  args.push_back(nullptr);

  benchmark::Initialize(&args_count, args.data());
  if (benchmark::ReportUnrecognizedArguments(args_count, args.data())) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
