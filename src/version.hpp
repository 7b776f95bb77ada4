// Canonical version texts and the order of versions.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zel {

// The parsed form of a version text; fields the text does not supply are 0
// or empty.
struct semver_parts {
  int64_t major;
  int64_t minor;
  int64_t patch;
  char prerelease[64];  // text after the "-" behind the patch, at most 63 bytes
};

// White space as the standard classification has it, on unsigned bytes.
bool is_space(char c);

// Strips white space from both ends of text, in place.
void trim_inplace(char *text);

// Writes "v" and input, without its leading white space, one leading "v" or
// "V" and its trailing white space, into out (cut to out_size - 1 bytes).
void normalize_version(const char *input, char *out, std::size_t out_size);

// Fills out (zeroed first) from text: leading "v", "V" and white space are
// skipped, then major[.minor[.patch[-prerelease]]] are read with strtol.
void parse_semver(const char *text, semver_parts *out);

// The order of two parsed versions: 1 when a is newer, -1 when b is, 0 when
// they rank equal. Numbers compare as signed values, a release ranks above its
// prereleases, prereleases compare byte by byte.
int compare_semver_parts(const semver_parts &a, const semver_parts &b);

// qsort comparator over records that begin with their NUL-terminated version
// name: newest first.
int installed_sort_desc(const void *left, const void *right);

}  // namespace zel
