// Version names as people type them: exact versions, prefixes, keywords, LTS
// lines and ranges, resolved against a list of releases or of installed
// versions. "Newest" is always newest in version order (zel_semver_compare).
#ifndef ZEL_CLI_VERSION_NAMES_HPP
#define ZEL_CLI_VERSION_NAMES_HPP

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zel_cli {

// A version as the release index writes it: v, major.minor.patch and an
// optional prerelease after "-".
struct version_triple {
  std::int64_t major = 0, minor = 0, patch = 0;
  std::string prerelease;
};

// Reads "v20.11.1", "20.11.1" or "20.11.1-rc.1"; nothing for anything else,
// and nothing for a text with "/" or NUL anywhere: a version names one
// directory under R/versions.
std::optional<version_triple> parse_version(std::string_view text);

// One candidate: a version and its LTS codename (empty when it has none).
struct candidate {
  std::string version;
  std::string lts;
};

// What a name asks for.
enum class name_kind {
  exact,     // v20.11.1, 20.11.1, 20.0.0-rc.1: that version
  latest,    // latest, node: the newest
  lts,       // lts, lts/*: the newest with an LTS codename
  lts_line,  // lts/iron, iron: the newest of that LTS line
  lts_back,  // lts/-N: the newest of the LTS line N lines before the newest line
  range,     // 20, 20.11, >=18, ^18.17, ~20.11, 18.x, ">=18 <21", "16 || 18"
};

// One comparator of a range: the version must lie in [low, high), where
// either bound may be open.
struct version_bounds {
  std::optional<version_triple> low;   // inclusive
  std::optional<version_triple> high;  // exclusive
};

struct version_name {
  name_kind kind = name_kind::exact;
  std::string text;         // the name as given, blanks trimmed
  std::string exact;        // exact: the canonical version, such as v20.11.1
  std::string codename;     // lts_line: the codename as given
  int lines_back = 0;       // lts_back: N
  // range: alternatives (||), each an intersection of bounds.
  std::vector<std::vector<version_bounds>> alternatives;
};

// Reads a name; on failure returns nothing and sets `why` to a reason such as
// `"20.x.y" is not a version, a range, an LTS line or latest`.
std::optional<version_name> parse_name(std::string_view text, std::string &why);

// Whether a version satisfies a range name. Prereleases never do.
bool satisfies(const version_name &name, const version_triple &version);

// Every candidate that the name selects, newest first. `lts_lines` are the
// LTS codenames newest line first, as lts_lines_of() gives them for the
// release index; an lts/-N name reads them, every other kind ignores them.
// For latest, lts, lts_line and lts_back every matching candidate is listed:
// the newest is the first.
std::vector<candidate> select(const version_name &name, const std::vector<candidate> &candidates,
                              const std::vector<std::string> &lts_lines);

// The LTS codenames of the releases, the line with the newest release first.
std::vector<std::string> lts_lines_of(const std::vector<candidate> &releases);

// Whether a version text can be the name of one directory under R/versions:
// not empty, no "/" and no NUL. Every path the front end makes from a name
// passes this first.
bool names_one_directory(std::string_view version);

// Codenames compare without regard to case.
bool same_codename(std::string_view a, std::string_view b);

// text without its leading and trailing white space.
std::string_view trimmed(std::string_view text);

}  // namespace zel_cli

#endif
