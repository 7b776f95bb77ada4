// The installed listing, read with RapidJSON's SAX reader, which lives in its
// headers: zel ls and the shell hook's query load no JSON module, and so no
// C++ runtime of their own.
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>

#include "listings.hpp"

namespace zel_cli {

namespace {

// Collects the objects of the root array; a member counts only directly in
// such an object, and only as a string (or true, for "current").
struct installed_handler : rapidjson::BaseReaderHandler<rapidjson::UTF8<>, installed_handler> {
  enum class member { none, version, current, path };

  std::vector<installed_version> &rows;
  int depth = 0;
  bool root_is_array = false;
  member key = member::none;

  explicit installed_handler(std::vector<installed_version> &r) : rows(r) {}

  bool in_row() const { return depth == 2; }

  bool StartArray() {
    if (depth == 0) root_is_array = true;
    ++depth;
    key = member::none;
    return root_is_array;
  }
  bool EndArray(rapidjson::SizeType) {
    --depth;
    key = member::none;
    return true;
  }
  bool StartObject() {
    if (depth == 0) return false;
    if (depth == 1) rows.emplace_back();
    ++depth;
    key = member::none;
    return true;
  }
  bool EndObject(rapidjson::SizeType) {
    --depth;
    key = member::none;
    return true;
  }
  bool Key(const char *text, rapidjson::SizeType size, bool) {
    std::string_view k(text, size);
    key = !in_row()             ? member::none
          : k == "version" ? member::version
          : k == "current" ? member::current
          : k == "path"    ? member::path
                           : member::none;
    return true;
  }
  bool String(const char *text, rapidjson::SizeType size, bool) {
    if (in_row() && key == member::version) rows.back().version.assign(text, size);
    else if (in_row() && key == member::path) rows.back().path.assign(text, size);
    return Default();
  }
  bool Bool(bool value) {
    if (in_row() && key == member::current) rows.back().current = value;
    return Default();
  }
  // Any other value: accepted, and it ends its member.
  bool Default() {
    if (depth == 0) return false;
    key = member::none;
    return true;
  }
};

}  // namespace

std::optional<std::vector<installed_version>> read_installed(std::string_view json) {
  std::vector<installed_version> rows;
  installed_handler handler(rows);
  rapidjson::Reader reader;
  rapidjson::MemoryStream stream(json.data(), json.size());
  if (reader.Parse(stream, handler).IsError() || !handler.root_is_array) return std::nullopt;
  return rows;
}

}  // namespace zel_cli
