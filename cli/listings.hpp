// The library's two JSON listings, read into plain records.
#ifndef ZEL_CLI_LISTINGS_HPP
#define ZEL_CLI_LISTINGS_HPP

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zel_cli {

// One release of the remote listing; a member the release lacks is empty,
// and so is lts when it is false.
struct Release {
  std::string version, date, lts, npm;
};

// One installed version.
struct Installed {
  std::string version;
  bool current = false;
  std::string path;
};

// Both return nothing when the text is not a JSON array.
std::optional<std::vector<Release>> read_releases(std::string_view json);
std::optional<std::vector<Installed>> read_installed(std::string_view json);

}  // namespace zel_cli

#endif
