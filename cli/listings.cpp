#include "listings.hpp"

#include <simdjson.h>

namespace zel_cli {

namespace {

// The member's string, or the empty text when it is missing or not a string.
std::string string_member(simdjson::dom::object object, std::string_view key) {
  std::string_view value;
  if (object[key].get_string().get(value) != simdjson::SUCCESS) return {};
  return std::string(value);
}

// Calls each(object) for every object of a JSON array; false when the text is
// not an array.
template <typename Each>
bool for_each_object(std::string_view json, Each each) {
  simdjson::dom::parser parser;
  simdjson::dom::array array;
  if (parser.parse(json.data(), json.size()).get_array().get(array) != simdjson::SUCCESS) return false;
  for (simdjson::dom::element element : array) {
    simdjson::dom::object object;
    if (element.get_object().get(object) == simdjson::SUCCESS) each(object);
  }
  return true;
}

}  // namespace

std::optional<std::vector<Release>> read_releases(std::string_view json) {
  std::vector<Release> releases;
  bool ok = for_each_object(json, [&](simdjson::dom::object object) {
    releases.push_back({string_member(object, "version"), string_member(object, "date"),
                        string_member(object, "lts"), string_member(object, "npm")});
  });
  if (!ok) return std::nullopt;
  return releases;
}

std::optional<std::vector<Installed>> read_installed(std::string_view json) {
  std::vector<Installed> installed;
  bool ok = for_each_object(json, [&](simdjson::dom::object object) {
    bool current = false;
    if (object["current"].get_bool().get(current) != simdjson::SUCCESS) current = false;
    installed.push_back({string_member(object, "version"), current, string_member(object, "path")});
  });
  if (!ok) return std::nullopt;
  return installed;
}

}  // namespace zel_cli
