// The JSON layer's out-of-line parts.
#include "json.hpp"

#include <algorithm>
#include <cstdlib>

namespace zel::json {

bool document::parse(const char *text, std::size_t len) noexcept {
  std::size_t capacity = std::max<std::size_t>(len, 64);
  // Nearly every document nests shallowly, so it is parsed first with the
  // parser's default depth stacks: stacks sized for a large document's worst
  // case cost more to allocate and fault in than the parse itself.
  if (parser_.allocate(capacity, simdjson::DEFAULT_MAX_DEPTH) != simdjson::SUCCESS) return false;
  simdjson::error_code error = parser_.parse(text, len, false).get(root_);
  if (error != simdjson::DEPTH_ERROR) return error == simdjson::SUCCESS;
  // A valid document nests at most len / 2 levels deep ("[[]]" is 4 bytes and
  // two levels), so this depth never rejects valid JSON.
  std::size_t depth = len / 2 + 2;
  if (depth <= simdjson::DEFAULT_MAX_DEPTH) return false;
  if (parser_.allocate(capacity, depth) != simdjson::SUCCESS) return false;
  return parser_.parse(text, len, false).get(root_) == simdjson::SUCCESS;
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
