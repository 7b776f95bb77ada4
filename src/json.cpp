// The JSON layer's out-of-line parts.
#include "json.hpp"

#include <algorithm>
#include <cstdlib>
#include <dlfcn.h>
#include <cstring>
#include <string>

// simdjson's DOM parser is compiled into the library from its header, all
// but one function: the choice of parsing kernels for this processor, which
// lives in libsimdjson. That library, and the C++ runtime it brings with it,
// is loaded when the first document is parsed rather than at start-up, so a
// process that only activates a version or lists the installed ones never
// loads it. The definition below stands in for the library's own: it opens
// libsimdjson once and hands its answer on.
namespace {

using active_implementation_fn = simdjson::internal::atomic_ptr<const simdjson::implementation> &(*)();

// Null when libsimdjson cannot be loaded; a later call tries again.
active_implementation_fn load_active_implementation() noexcept {
  static active_implementation_fn fn;
  if (fn) return fn;
  void *lib = dlopen(ZEL_SIMDJSON_SONAME, RTLD_NOW | RTLD_LOCAL);
  if (!lib) return nullptr;
  fn = reinterpret_cast<active_implementation_fn>(dlsym(lib, "_ZN8simdjson25get_active_implementationEv"));
  if (!fn) dlclose(lib);
  return fn;
}

}  // namespace

namespace simdjson {
// Reached only from a parser's allocation, which document::parse_text makes
// after load_active_implementation() has succeeded.
internal::atomic_ptr<const implementation> &get_active_implementation() { return load_active_implementation()(); }
}  // namespace simdjson

namespace zel::json {

namespace {

// Whether the digits of an integer token (sign excluded) name a value that no
// 64-bit integer holds: above 18446744073709551615, or for a negative one
// below -9223372036854775808. Leading zeros are invalid JSON anyway, and are
// left for the parser to refuse.
bool beyond_64_bits(std::string_view digits, bool negative) {
  const std::string_view limit = negative ? "9223372036854775808" : "18446744073709551615";
  if (digits.size() != limit.size()) return digits.size() > limit.size();
  return digits > limit;
}

// A copy of text in which every integer beyond the 64-bit range is written
// with a fraction (".0" appended), so the parser reads it as the double it
// approximates, as strict JSON permits. Everything else is copied unchanged,
// strings included, so every other fault of the text stays a fault. False,
// with nothing made, when the text holds no such integer.
bool with_big_integers_as_doubles(const char *text, std::size_t len, padded_text *copy) {
  std::string out;
  out.reserve(len + 64);
  bool changed = false;
  std::size_t i = 0;
  while (i < len) {
    const char c = text[i];
    if (c == '"') {
      // A string, copied through its closing quotation mark; a backslash
      // takes the next byte with it.
      std::size_t end = i + 1;
      while (end < len && text[end] != '"') end += text[end] == '\\' ? 2 : 1;
      end = std::min(end + 1, len);
      out.append(text + i, end - i);
      i = end;
    } else if (c == '-' || (c >= '0' && c <= '9')) {
      std::size_t end = i;
      while (end < len && (std::strchr("0123456789+-.eE", text[end]) != nullptr) && text[end] != '\0') ++end;
      const std::string_view token(text + i, end - i);
      out.append(token);
      const bool negative = token[0] == '-';
      const std::string_view digits = token.substr(negative ? 1 : 0);
      const bool integer = !digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos;
      if (integer && beyond_64_bits(digits, negative)) {
        out.append(".0");
        changed = true;
      }
      i = end;
    } else {
      out.push_back(c);
      ++i;
    }
  }
  if (changed) *copy = padded_text(out);
  return changed;
}

}  // namespace

bool document::parse_text(const char *text, std::size_t len) noexcept {
  if (!load_active_implementation()) {
    last_error_ = simdjson::UNINITIALIZED;
    return false;
  }
  std::size_t capacity = std::max<std::size_t>(len, 64);
  // Nearly every document nests shallowly, so it is parsed first with the
  // parser's default depth stacks: stacks sized for a large document's worst
  // case cost more to allocate and fault in than the parse itself.
  if (parser_.allocate(capacity, simdjson::DEFAULT_MAX_DEPTH) != simdjson::SUCCESS) return false;
  simdjson::error_code error = parser_.parse(text, len, false).get(root_);
  if (error != simdjson::DEPTH_ERROR) {
    last_error_ = error;
    return error == simdjson::SUCCESS;
  }
  // A valid document nests at most len / 2 levels deep ("[[]]" is 4 bytes and
  // two levels), so this depth never rejects valid JSON.
  std::size_t depth = len / 2 + 2;
  last_error_ = simdjson::DEPTH_ERROR;
  if (depth <= simdjson::DEFAULT_MAX_DEPTH) return false;
  if (parser_.allocate(capacity, depth) != simdjson::SUCCESS) return false;
  last_error_ = parser_.parse(text, len, false).get(root_);
  return last_error_ == simdjson::SUCCESS;
}

bool document::parse(const char *text, std::size_t len) noexcept {
  if (parse_text(text, len)) return true;
  if (last_error_ != simdjson::NUMBER_ERROR) return false;
  // The parser refuses integers it cannot hold in 64 bits, which strict JSON
  // allows: read such a document once more with those numbers as doubles.
  // This is the rare case, so the common parse pays nothing for it.
  try {
    padded_text copy;
    if (!with_big_integers_as_doubles(text, len, &copy)) return false;
    return parse_text(copy.data(), copy.size());
  } catch (...) {
    return false;
  }
}

char *output::release_text() const {
  std::size_t size = buffer_.GetSize();
  char *text = static_cast<char *>(std::malloc(size + 1));
  if (!text) throw std::bad_alloc();
  std::memcpy(text, buffer_.GetString(), size);
  text[size] = '\0';
  return text;
}

}  // namespace zel::json
