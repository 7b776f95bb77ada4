// The JSON layer's out-of-line parts.
#include "json.hpp"

#include <algorithm>
#include <cstdlib>

namespace zel::json {

bool Document::parse(const char *text, std::size_t len) noexcept {
  // A valid document nests at most len / 2 levels deep ("[[]]" is 4 bytes and
  // two levels), so this depth never rejects valid JSON. The depth stack is
  // not touched beyond the depth actually reached.
  std::size_t depth = std::max<std::size_t>(simdjson::DEFAULT_MAX_DEPTH, len / 2 + 2);
  std::size_t capacity = std::max<std::size_t>(len, 64);
  if (parser_.allocate(capacity, depth) != simdjson::SUCCESS) return false;
  return parser_.parse(text, len, false).get(root_) == simdjson::SUCCESS;
}

char *Output::release_text() const {
  std::size_t size = buffer_.GetSize();
  char *text = static_cast<char *>(std::malloc(size + 1));
  if (!text) throw std::bad_alloc();
  std::memcpy(text, buffer_.GetString(), size);
  text[size] = '\0';
  return text;
}

}  // namespace zel::json
