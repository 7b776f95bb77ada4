// The one JSON layer: strict reading with simdjson's DOM parser and compact,
// encoding-validated writing with RapidJSON's Writer driven directly.
#pragma once

#include <cstddef>
#include <cstring>
#include <new>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#include <simdjson.h>
#include <string_view>

namespace zel::json {

// Reading ------------------------------------------------------------------

// Bytes to parse with the zeroed padding behind them that the parser reads
// past the end, so a document is parsed where it was read.
using padded_text = simdjson::padded_string;

// One parsed document. Strict RFC 8259: no comments, trailing commas,
// NaN/Infinity, byte-order mark or raw control characters, valid UTF-8
// throughout, nothing but white space after the root. Nesting depth is bounded
// only by the input's length; an integer beyond the 64-bit range is read as a
// double.
class document {
 public:
  // Parses text[0, len); text must be followed by simdjson's padding. False
  // when the text is not valid JSON or no memory can be had.
  bool parse(const char *text, std::size_t len) noexcept;
  bool parse(const padded_text &text, std::size_t len) noexcept { return parse(text.data(), len); }
  simdjson::dom::element root() const noexcept { return root_; }

 private:
  bool parse_text(const char *text, std::size_t len) noexcept;

  simdjson::dom::parser parser_;
  simdjson::dom::element root_;
  simdjson::error_code last_error_ = simdjson::SUCCESS;
};

// The first member named key (length and bytes compared) when it is a string,
// as NUL-terminated text: an escaped NUL ends it. Null otherwise.
inline const char *string_member(simdjson::dom::object object, std::string_view key) noexcept {
  const char *text = nullptr;
  if (object.at_key(key).get_c_str().get(text) != simdjson::SUCCESS) return nullptr;
  return text;
}

// Writing ------------------------------------------------------------------

// Allocator for the writer's buffers that reports exhaustion as std::bad_alloc
// (the C allocator's null would be written through), so an out-of-memory
// listing fails as a whole at the library's C boundary.
class throwing_allocator {
 public:
  static const bool kNeedFree = true;
  void *Malloc(std::size_t size) {
    if (size == 0) return nullptr;
    return check(std::malloc(size));
  }
  void *Realloc(void *ptr, std::size_t, std::size_t new_size) {
    if (new_size == 0) {
      std::free(ptr);
      return nullptr;
    }
    return check(std::realloc(ptr, new_size));
  }
  static void Free(void *ptr) { std::free(ptr); }

 private:
  static void *check(void *p) {
    if (!p) throw std::bad_alloc();
    return p;
  }
};

using output_buffer = rapidjson::GenericStringBuffer<rapidjson::UTF8<>, throwing_allocator>;
using validating_writer = rapidjson::Writer<output_buffer, rapidjson::UTF8<>, rapidjson::UTF8<>, throwing_allocator,
                                           rapidjson::kWriteValidateEncodingFlag>;

// The validating writer, with one shortcut for text whose encoding is known
// to be valid already.
class compact_writer : public validating_writer {
 public:
  using validating_writer::validating_writer;

  // Writes text that is valid UTF-8 (a string of a parsed document: the
  // parser admits nothing else) as a JSON string. Text with nothing to escape
  // is copied into the output as it stands, between quotation marks, which
  // is byte for byte what String() writes for it; anything else goes through
  // String().
  bool valid_string(const char *text, std::size_t len) {
    for (std::size_t i = 0; i < len; ++i) {
      const auto c = static_cast<unsigned char>(text[i]);
      if (c < 0x20 || c == '"' || c == '\\') return String(text, static_cast<rapidjson::SizeType>(len));
    }
    Prefix(rapidjson::kStringType);
    char *out = os_->Push(len + 2);
    out[0] = '"';
    std::memcpy(out + 1, text, len);
    out[len + 1] = '"';
    return EndValue(true);
  }

  // Room for a value of at most max_len bytes that the caller composes
  // itself, in place, as one complete JSON value of the given type; then
  // end_raw_value with the bytes used.
  char *begin_raw_value(rapidjson::Type type, std::size_t max_len) {
    Prefix(type);
    return os_->Push(max_len);
  }
  void end_raw_value(std::size_t max_len, std::size_t used) {
    os_->Pop(max_len - used);
    EndValue(true);
  }

  // A member name that needs no escaping, such as "version".
  template <std::size_t N>
  bool plain_key(const char (&name)[N]) {
    return valid_string(name, N - 1);
  }
};

// Compact output: members in the order written, "/" and valid non-ASCII
// UTF-8 as they are, quotation mark, backslash and control characters escaped.
// A string that is not valid UTF-8 makes its String() call return false, and
// the caller discards the whole output.
class output {
 public:
  output() : writer_(buffer_) {}
  compact_writer &writer() noexcept { return writer_; }

  // Writes NUL-terminated text as a JSON string.
  bool string(const char *text) { return writer_.String(text, static_cast<rapidjson::SizeType>(std::strlen(text))); }

  // The finished text in storage from malloc that the caller frees; throws
  // std::bad_alloc when there is none.
  char *release_text() const;

 private:
  output_buffer buffer_;
  compact_writer writer_;
};

}  // namespace zel::json
