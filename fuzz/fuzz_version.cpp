// Version texts: normalisation and the order of versions.
//
// The input is up to three texts separated by NUL bytes. Properties: the
// order is a total preorder with results in {-1, 0, 1} (reflexive,
// antisymmetric, transitive), a null text ranks below every text, the
// installed listing's comparator is the order reversed, and the canonical form
// starts with "v", fits its buffer, has no white space at its end and is
// stable when normalised again.
#include <cstring>
#include <string>

#include "support.hpp"
#include "kestavor-zel.h"
#include "version.hpp"

namespace {

std::string show(const std::string &a, const std::string &b) { return "a=\"" + a + "\" b=\"" + b + "\""; }

void check_normalized(const std::string &input, std::size_t size) {
  char out[256];
  zel::normalize_version(input.c_str(), out, size);
  std::size_t len = std::strlen(out);
  ZEL_FUZZ_CHECK(out[0] == 'v', input);
  ZEL_FUZZ_CHECK(len < size, input);
  ZEL_FUZZ_CHECK(!zel::is_space(out[len - 1]) || len == 1, input);
  char again[256];
  zel::normalize_version(out, again, size);
  ZEL_FUZZ_CHECK(std::strcmp(out, again) == 0, input + " -> " + out + " -> " + again);
}

void check_parsed(const std::string &input) {
  zel::semver_parts parts;
  zel::parse_semver(input.c_str(), &parts);
  ZEL_FUZZ_CHECK(std::strlen(parts.prerelease) < sizeof parts.prerelease, input);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size) {
  std::string texts[3];
  int count = 0;
  for (std::size_t i = 0; i < size && count < 3; ++i) {
    if (data[i] == 0) ++count;
    else texts[count] += static_cast<char>(data[i]);
  }
  const std::string &a = texts[0], &b = texts[1], &c = texts[2];

  for (const std::string *t : {&a, &b, &c}) {
    ZEL_FUZZ_CHECK(zel_semver_compare(t->c_str(), t->c_str()) == 0, *t);
    ZEL_FUZZ_CHECK(zel_semver_compare(nullptr, t->c_str()) == -1, *t);
    ZEL_FUZZ_CHECK(zel_semver_compare(t->c_str(), nullptr) == 1, *t);
    check_normalized(*t, 64);
    check_normalized(*t, 256);
    check_normalized(*t, 2);
    check_parsed(*t);
  }

  int ab = zel_semver_compare(a.c_str(), b.c_str());
  int ba = zel_semver_compare(b.c_str(), a.c_str());
  int bc = zel_semver_compare(b.c_str(), c.c_str());
  int ac = zel_semver_compare(a.c_str(), c.c_str());
  ZEL_FUZZ_CHECK(ab == -1 || ab == 0 || ab == 1, show(a, b));
  ZEL_FUZZ_CHECK(ab == -ba, show(a, b));
  ZEL_FUZZ_CHECK(zel::installed_sort_desc(a.c_str(), b.c_str()) == ba, show(a, b));
  // Transitivity of <= and of ==.
  if (ab <= 0 && bc <= 0) ZEL_FUZZ_CHECK(ac <= 0, show(a, b) + " c=\"" + c + "\"");
  if (ab == 0 && bc == 0) ZEL_FUZZ_CHECK(ac == 0, show(a, b) + " c=\"" + c + "\"");
  return 0;
}
