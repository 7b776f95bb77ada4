// Version normalisation and comparison.
#include "version.hpp"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kestavor-zel.h"

namespace zel {

bool is_space(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

void trim_inplace(char *text) {
  if (text[0]) {
    const char *start = text;
    while (*start && is_space(*start)) ++start;
    // The two ranges overlap, hence memmove; the extra byte carries the terminating NUL along.
    if (start != text) std::memmove(text, start, std::strlen(start) + 1);
  }
  std::size_t len = std::strlen(text);
  while (len > 0 && is_space(text[len - 1])) text[--len] = '\0';
}

void normalize_version(const char *input, char *out, std::size_t out_size) {
  while (*input && is_space(*input)) ++input;
  // One prefix letter goes because the format below puts "v" back: " V20.1 " and "20.1" both
  // become "v20.1".
  if (*input == 'v' || *input == 'V') ++input;
  std::snprintf(out, out_size, "v%s", input);
  trim_inplace(out);
}

namespace {

// strtol in base 10 as a 64-bit value (long is 64 bits on this platform).
int64_t read_number(const char *from, const char **end) {
  char *stop = nullptr;
  // Without digits strtol gives 0 and leaves stop at from; a value out of range is clamped to the
  // limits of long.
  long value = std::strtol(from, &stop, 10);
  *end = stop;
  return value;
}

}  // namespace

void parse_semver(const char *text, semver_parts *out) {
  std::memset(out, 0, sizeof *out);
  while (*text == 'v' || *text == 'V' || is_space(*text)) ++text;
  const char *end = text;
  out->major = read_number(text, &end);
  // Parsing ends at the first missing separator and the zeroed fields stand: "v20" ranks equal to
  // "v20.0.0". Only a "-" behind the patch starts a prerelease, so the suffix of "1.2-rc" is not
  // read.
  if (*end != '.') return;
  out->minor = read_number(end + 1, &end);
  if (*end != '.') return;
  out->patch = read_number(end + 1, &end);
  if (*end != '-') return;
  std::snprintf(out->prerelease, sizeof out->prerelease, "%s", end + 1);
}

int installed_sort_desc(const void *left, const void *right) {
  // Swapping the arguments turns the ascending comparison into newest first.
  return zel_semver_compare(static_cast<const char *>(right), static_cast<const char *>(left));
}

}  // namespace zel

using namespace zel;

namespace {
int three_way(int64_t a, int64_t b) { return a > b ? 1 : (a < b ? -1 : 0); }
}  // namespace

int zel::compare_semver_parts(const semver_parts &a, const semver_parts &b) {
  if (int c = three_way(a.major, b.major)) return c;
  if (int c = three_way(a.minor, b.minor)) return c;
  if (int c = three_way(a.patch, b.patch)) return c;
  // Reached only when all three numbers are equal: v21.0.0 then ranks above v21.0.0-rc.1.
  bool a_pre = a.prerelease[0] != '\0';
  bool b_pre = b.prerelease[0] != '\0';
  if (!a_pre && !b_pre) return 0;
  if (!a_pre) return 1;
  if (!b_pre) return -1;
  int c = std::strcmp(a.prerelease, b.prerelease);
  return c > 0 ? 1 : (c < 0 ? -1 : 0);
}

extern "C" int zel_semver_compare(const char *a, const char *b) {
  // A null ranks below any text and equal to another null. This has to be settled first, since
  // parse_semver dereferences its argument.
  if (!a && !b) return 0;
  if (!a) return -1;
  if (!b) return 1;
  semver_parts pa;
  semver_parts pb;
  parse_semver(a, &pa);
  parse_semver(b, &pb);
  return compare_semver_parts(pa, pb);
}
