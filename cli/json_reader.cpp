/*
 * Parses JSON text with simdjson and hands the members a caller asks for to its callback, as
 * pointers and sizes. Both entry functions build a parser for a single call and pass strings that
 * lie in that parser's memory, so a callback must copy what it wants to keep before it returns.
 * They turn a std::exception into -1, since both are noexcept and one that got out would end the
 * process. Callers reach them through one constant table, which the function at the end returns.
 */
#include "json_reader.h"

#include <simdjson.h>

#include <exception>
#include <string_view>

namespace {

constexpr size_t k_max_keys = 8;

int each_object(const char *json, size_t size, const char *const *keys, size_t count, zel_cli_json_row row,
                void *ctx) noexcept {
  // The two arrays below have eight places, so a larger count is turned down before anything is
  // written to them.
  if (count > k_max_keys) return -1;
  try {
    simdjson::dom::parser parser;
    simdjson::dom::array array;
    if (parser.parse(json, size).get_array().get(array) != simdjson::SUCCESS) return -1;
    const char *values[k_max_keys];
    size_t sizes[k_max_keys];
    for (simdjson::dom::element element : array) {
      simdjson::dom::object object;
      // An element that is no object, such as the 1 in [1, {}], gets no callback and does not fail
      // the listing.
      if (element.get_object().get(object) != simdjson::SUCCESS) continue;
      for (size_t i = 0; i < count; ++i) {
        // The arrays are used again for the next object, so without this a missing member would
        // show the value of the object before it.
        values[i] = nullptr;
        sizes[i] = 0;
        simdjson::dom::element member;
        if (object[keys[i]].get(member) != simdjson::SUCCESS) continue;
        std::string_view text;
        bool flag = false;
        if (member.get_string().get(text) == simdjson::SUCCESS) {
          values[i] = text.data();
          sizes[i] = text.size();
        } else if (member.get_bool().get(flag) == simdjson::SUCCESS && flag) {
          values[i] = "true";
          sizes[i] = 4;
        }
      }
      row(ctx, values, sizes);
    }
    return 0;
  } catch (const std::exception &) {
    return -1;
  }
}

// A string member of an object: its bytes into text and size, or nothing.
void string_member(simdjson::dom::object object, const char *key, const char *&text, size_t &size) {
  std::string_view value;
  if (object[key].get_string().get(value) != simdjson::SUCCESS) return;
  text = value.data();
  size = value.size();
}

// Whether an element of devEngines.runtime is the entry for Node.js.
bool names_node(simdjson::dom::element entry, simdjson::dom::object &object) {
  std::string_view name;
  return entry.get_object().get(object) == simdjson::SUCCESS &&
         object["name"].get_string().get(name) == simdjson::SUCCESS && name == "node";
}

int package_node(const char *json, size_t size, void (*found)(void *, const zel_cli_package_node *),
                 void *ctx) noexcept {
  try {
    simdjson::dom::parser parser;
    simdjson::dom::object root, member;
    if (parser.parse(json, size).get_object().get(root) != simdjson::SUCCESS) return -1;
    zel_cli_package_node node{};
    simdjson::dom::element runtime;
    if (root["devEngines"].get_object().get(member) == simdjson::SUCCESS &&
        member["runtime"].get(runtime) == simdjson::SUCCESS) {
      simdjson::dom::object entry;
      simdjson::dom::array entries;
      if (runtime.get_array().get(entries) == simdjson::SUCCESS) {
        const size_t count = entries.size();
        size_t index = 0;
        for (simdjson::dom::element element : entries) {
          ++index;
          if (!names_node(element, entry)) continue;
          node.runtime_found = 1;
          // index was raised before the test, so a match in second place of two compares 2 with 2.
          node.runtime_last = index == count;
          break;
        }
      } else if (names_node(runtime, entry)) {
        node.runtime_found = 1;
        node.runtime_last = 1;
      }
      if (node.runtime_found) {
        string_member(entry, "version", node.runtime_version, node.runtime_version_size);
        string_member(entry, "onFail", node.runtime_on_fail, node.runtime_on_fail_size);
      }
    }
    if (root["volta"].get_object().get(member) == simdjson::SUCCESS)
      string_member(member, "node", node.volta_node, node.volta_node_size);
    if (root["engines"].get_object().get(member) == simdjson::SUCCESS)
      string_member(member, "node", node.engines_node, node.engines_node_size);
    // Called even when no member was found; the node is then all zero and its texts are null.
    found(ctx, &node);
    return 0;
  } catch (const std::exception &) {
    return -1;
  }
}

constexpr zel_cli_json_api k_api = {each_object, package_node};

}  // namespace

const zel_cli_json_api *zel_cli_json_reader(void) { return &k_api; }
