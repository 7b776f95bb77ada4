// What the in-process benchmarks share: their inputs from the environment,
// a scratch directory removed at exit, and medians.
#pragma once

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace zel_bench {

// The value of the environment variable name, or fallback when it is unset
// or empty.
inline std::string env_or(const char *name, const char *fallback) {
  const char *value = std::getenv(name);
  return value && value[0] ? value : fallback;
}

// The whole file at path; the benchmark program exits when it cannot be read.
inline std::string read_whole(const char *program, const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "%s: cannot read %s\n", program, path.c_str());
    std::exit(2);
  }
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A scratch directory named after program below $TMPDIR (else /tmp), made
// on first use and removed at exit.
inline const std::string &scratch(const char *program) {
  static const std::string top = [program] {
    std::string t = env_or("TMPDIR", "/tmp") + "/" + program + ".XXXXXX";
    if (!mkdtemp(t.data())) std::exit(2);
    return t;
  }();
  // Registered once top is made, so that it runs before top is destroyed.
  static const bool removed_at_exit = std::atexit([] { std::filesystem::remove_all(top); }) == 0;
  (void)removed_at_exit;
  return top;
}

inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0.0 : v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

}  // namespace zel_bench
