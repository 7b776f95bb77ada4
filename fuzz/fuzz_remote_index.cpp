// The remote listing from an arbitrary release index.
//
// The input is written as a fresh R/index_cache.json, and both listings are
// made from it. Properties: an index that is not JSON, or whose root is not
// an array, gives the constant "[]" with its message; any other index gives a
// compact JSON array held by the library, with one object per object of the
// index (per object whose "lts" is a string, for the LTS listing), in order,
// each holding "version", "date", "lts" and "npm" as the index's first
// members of those names say. Nothing is fetched, nothing else appears in R,
// and no descriptor stays open.
#include <cstring>
#include <string>
#include <string_view>

#include "core.hpp"
#include "json.hpp"
#include "kestavor-zel.h"
#include "support.hpp"

namespace {

using simdjson::dom::element;
using simdjson::dom::object;

// True when no white space stands outside the strings of text.
bool compact(std::string_view text) {
  bool in_string = false, escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      return false;
    }
  }
  return true;
}

// The string member key of in as the listing copies it (up to an escaped
// NUL), or null when it is absent or not a string.
const char *member(object in, const char *key) { return zel::json::string_member(in, key); }

void check_member(object in, object out, const char *key, const std::string &where) {
  const char *want = member(in, key);
  const char *got = member(out, key);
  if (!want) {
    ZEL_FUZZ_CHECK(out.at_key(key).error() == simdjson::NO_SUCH_FIELD, where + key);
  } else {
    ZEL_FUZZ_CHECK(got && std::strcmp(got, want) == 0, where + key);
  }
}

void check_listing(const zel::json::document &index, bool array, int lts_only) {
  const std::string root = zel_fuzz::scratch_dir() + "/root";
  zel::set_error("%s", "earlier failure");
  const int fds = zel_fuzz::open_fds();
  const char *listing = zel_list_remote_json(lts_only);
  ZEL_FUZZ_CHECK(zel_fuzz::open_fds() == fds, "descriptors before and after differ");
  ZEL_FUZZ_CHECK(listing != nullptr, "null result");
  ZEL_FUZZ_CHECK(zel_fuzz::entries(root) == (std::vector<std::string>{"downloads", "index_cache.json", "versions"}),
                 zel_fuzz::joined(zel_fuzz::entries(root)));

  if (!array) return;  // checked by the caller
  simdjson::dom::array releases;
  ZEL_FUZZ_CHECK(index.root().get_array().get(releases) == simdjson::SUCCESS, "array");
  ZEL_FUZZ_CHECK(listing == zel::s_remote_json_buf, "the listing of an array is held by the library");
  ZEL_FUZZ_CHECK(std::strcmp(zel_last_error(), "earlier failure") == 0, zel_last_error());
  const std::string text = listing;
  ZEL_FUZZ_CHECK(compact(text), text);
  zel::json::padded_text padded(text);
  zel::json::document out;
  ZEL_FUZZ_CHECK(out.parse(padded, text.size()), text);
  simdjson::dom::array kept;
  ZEL_FUZZ_CHECK(out.root().get_array().get(kept) == simdjson::SUCCESS, text);

  auto next = kept.begin();
  std::size_t position = 0;
  for (element release : releases) {
    object in;
    if (release.get_object().get(in) != simdjson::SUCCESS) continue;
    const char *lts = member(in, "lts");
    if (lts_only && !lts) continue;
    const std::string where = "element " + std::to_string(position++) + " of " + text + ": ";
    ZEL_FUZZ_CHECK(next != kept.end(), where + "missing");
    object got;
    ZEL_FUZZ_CHECK((*next).get_object().get(got) == simdjson::SUCCESS, where + "not an object");
    // Members in the listing's own order, "lts" always among them.
    static const char *const k_order[] = {"version", "date", "lts", "npm"};
    std::size_t at = 0;
    for (auto field : got) {
      while (at < 4 && field.key != k_order[at]) ++at;
      ZEL_FUZZ_CHECK(at < 4, where + "member order");
    }
    check_member(in, got, "version", where);
    check_member(in, got, "date", where);
    check_member(in, got, "npm", where);
    if (lts) {
      check_member(in, got, "lts", where);
    } else {
      bool value = true;
      ZEL_FUZZ_CHECK(got.at_key("lts").get_bool().get(value) == simdjson::SUCCESS && !value, where + "lts false");
    }
    ++next;
  }
  ZEL_FUZZ_CHECK(next == kept.end(), "more elements than kept releases: " + text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size) {
  static const std::string root = zel_fuzz::scratch_dir() + "/root";
  static const int initialized = (zel_init(root.c_str()), 0);
  (void)initialized;
  // Written just now, so the cache is fresh and the listing never asks the
  // server (its base URL leads nowhere anyway).
  zel_fuzz::write_bytes(root + "/index_cache.json", data, size);

  zel::json::padded_text padded(reinterpret_cast<const char *>(data), size);
  zel::json::document index;
  const bool valid = index.parse(padded, size);
  const bool array = valid && index.root().is_array();
  for (int lts_only : {0, 1}) {
    check_listing(index, array, lts_only);
    if (!array) {
      ZEL_FUZZ_CHECK(std::strcmp(zel_list_remote_json(lts_only), "[]") == 0, "failure result");
      ZEL_FUZZ_CHECK(zel::s_remote_json_buf == nullptr, "a failed listing holds no text");
      const char *want = valid ? "Index JSON root is not an array" : "Failed to parse index JSON";
      ZEL_FUZZ_CHECK(std::strcmp(zel_last_error(), want) == 0, zel_last_error());
    }
  }
  return 0;
}
