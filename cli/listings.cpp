#include "listings.hpp"

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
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

std::optional<std::vector<release>> read_releases(std::string_view json) {
  std::vector<release> releases;
  bool ok = for_each_object(json, [&](simdjson::dom::object object) {
    releases.push_back({string_member(object, "version"), string_member(object, "date"),
                        string_member(object, "lts"), string_member(object, "npm")});
  });
  if (!ok) return std::nullopt;
  return releases;
}

std::optional<std::vector<installed_version>> read_installed(std::string_view json) {
  std::vector<installed_version> installed;
  bool ok = for_each_object(json, [&](simdjson::dom::object object) {
    bool current = false;
    if (object["current"].get_bool().get(current) != simdjson::SUCCESS) current = false;
    installed.push_back({string_member(object, "version"), current, string_member(object, "path")});
  });
  if (!ok) return std::nullopt;
  return installed;
}

std::string write_releases(const std::vector<release> &releases) {
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
  auto string = [&](const std::string &s) { writer.String(s.data(), static_cast<rapidjson::SizeType>(s.size())); };
  writer.StartArray();
  for (const auto &r : releases) {
    writer.StartObject();
    writer.Key("version");
    string(r.version);
    writer.Key("date");
    string(r.date);
    writer.Key("lts");
    if (r.lts.empty()) writer.Bool(false);
    else string(r.lts);
    if (!r.npm.empty()) {
      writer.Key("npm");
      string(r.npm);
    }
    writer.EndObject();
  }
  writer.EndArray();
  return std::string(buffer.GetString(), buffer.GetSize());
}

std::optional<std::string> read_engines_node(std::string_view json) {
  simdjson::dom::parser parser;
  simdjson::dom::object root, engines;
  std::string_view node;
  if (parser.parse(json.data(), json.size()).get_object().get(root) != simdjson::SUCCESS) return std::nullopt;
  if (root["engines"].get_object().get(engines) != simdjson::SUCCESS) return std::nullopt;
  if (engines["node"].get_string().get(node) != simdjson::SUCCESS) return std::nullopt;
  return std::string(node);
}

}  // namespace zel_cli
