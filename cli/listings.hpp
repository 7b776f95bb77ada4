// The library's two JSON listings read into plain records, a filtered remote
// listing written back in the library's form, and what a package.json asks
// for. Only the commands that need them parse JSON.
#ifndef ZEL_CLI_LISTINGS_HPP
#define ZEL_CLI_LISTINGS_HPP

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zel_cli {

// One release of the remote listing; a member the release lacks is empty,
// and so is lts when it is false.
struct release {
  std::string version, date, lts, npm;
};

// One installed version.
struct installed_version {
  std::string version;
  bool current = false;
  std::string path;
};

// Both return nothing when the text is not a JSON array. The installed
// listing is read without the JSON module (installed_json.cpp).
std::optional<std::vector<release>> read_releases(std::string_view json);
std::optional<std::vector<installed_version>> read_installed(std::string_view json);

// The releases as a compact JSON array in the library's form: "lts" false
// when there is no codename, "npm" left out when there is none.
std::string write_releases(const std::vector<release> &releases);

// The members of a package.json that name a Node.js version (the first
// member of each name, as the library's detection reads engines.node); each
// nothing when it is missing or no string.
struct package_node {
  bool runtime_found = false;  // devEngines.runtime has an entry whose name is "node"
  bool runtime_last = false;   // that entry is a lone object or the array's last one
  std::optional<std::string> runtime_version, runtime_on_fail;
  std::optional<std::string> volta_node, engines_node;
};

// Nothing when the text is not a JSON object.
std::optional<package_node> read_package_node(std::string_view json);

}  // namespace zel_cli

#endif
