/*
 * Parses JSON text with simdjson and hands the wanted strings to a C callback as pointer and size.
 * Each call builds its own parser, which owns those strings, so a callback must copy what it keeps
 * before it returns. Parse failures, including the exceptions caught here, come back as -1.
 */
#include "json_reader.h"

#include <simdjson.h>

#include <exception>
#include <string_view>

namespace {

constexpr size_t k_max_keys = 8;

int each_object(const char *json, size_t size, const char *const *keys, size_t count, zel_cli_json_row row,
                void *ctx) noexcept {
  // The two arrays below have k_max_keys entries, so a ninth key is refused before anything is
  // parsed.
  if (count > k_max_keys) return -1;
  try {
    simdjson::dom::parser parser;
    simdjson::dom::array array;
    if (parser.parse(json, size).get_array().get(array) != simdjson::SUCCESS) return -1;
    const char *values[k_max_keys];
    size_t sizes[k_max_keys];
    for (simdjson::dom::element element : array) {
      simdjson::dom::object object;
      // An element that is not an object gets no row: [1, {}] calls row once, with null values.
      if (element.get_object().get(object) != simdjson::SUCCESS) continue;
      for (size_t i = 0; i < count; ++i) {
        values[i] = nullptr;
        sizes[i] = 0;
        simdjson::dom::element member;
        if (object[keys[i]].get(member) != simdjson::SUCCESS) continue;
        std::string_view text;
        bool flag = false;
        // Only a string or true fills the entry; for "lts": false it stays null with size 0.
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

int string_at(const char *json, size_t size, const char *outer, const char *inner,
              void (*found)(void *, const char *, size_t), void *ctx) noexcept {
  try {
    simdjson::dom::parser parser;
    simdjson::dom::object root, middle;
    std::string_view value;
    if (parser.parse(json, size).get_object().get(root) != simdjson::SUCCESS) return -1;
    if (root[outer].get_object().get(middle) != simdjson::SUCCESS) return -1;
    if (middle[inner].get_string().get(value) != simdjson::SUCCESS) return -1;
    found(ctx, value.data(), value.size());
    return 0;
  } catch (const std::exception &) {
    return -1;
  }
}

constexpr zel_cli_json_api k_api = {each_object, string_at};

}  // namespace

const zel_cli_json_api *zel_cli_json_reader(void) { return &k_api; }
