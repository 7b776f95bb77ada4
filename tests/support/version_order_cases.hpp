// The table of version orders that both the tests and the benchmarks use.
#pragma once

#include <string>
#include <vector>

namespace zel_test {

struct CompareCase {
  const char *a;
  const char *b;
  int expected;  // zel_semver_compare(a, b)
};

// Releases against prereleases, numeric parts, prefixes, texts that are no
// version, null texts, and the 63-byte cut of a prerelease.
inline const std::vector<CompareCase> &version_order_cases() {
  static const std::string long_b = "1.2.3-" + std::string(63, 'a') + "b";
  static const std::string long_c = "1.2.3-" + std::string(63, 'a') + "c";
  static const std::vector<CompareCase> cases = {
      {"v20.11.1", "v20.9.0", 1},
      {"v18.19.0", "v20.0.0", -1},
      {"1.10.0", "1.9.0", 1},
      {"20", "v20.0.0", 0},
      {"vv18", "v18", 0},
      {"v1.2.3-alpha", "v1.2.3", -1},
      {"v1.2.3", "v1.2.3-alpha", 1},
      {"v1.2.3-alpha", "v1.2.3-beta", -1},
      {"1.2.3-alpha.10", "1.2.3-alpha.9", -1},
      {"v1.2.3-RC", "v1.2.3-rc", -1},
      {"1.2.3-", "1.2.3", 0},
      {"1.2.3+build", "1.2.3", 0},
      {"1.2-beta", "1.2.0", 0},
      {"latest", "0.0.0", 0},
      {"", "v0", 0},
      {nullptr, nullptr, 0},
      {nullptr, "", -1},
      {"", nullptr, 1},
      {long_b.c_str(), long_c.c_str(), 0},
  };
  return cases;
}

}  // namespace zel_test
