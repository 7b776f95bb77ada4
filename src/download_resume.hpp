// Resuming a body that broke off: which validator names the entity that a
// 200 began (sent back in If-Range), and which 206 is the rest of that same
// entity. Every resume of the HTTP layer decides through these two.
#pragma once

#include <cstddef>

namespace zel {

// The longest validator kept: an entity tag of k_max_entity_tag bytes.
inline constexpr std::size_t k_max_validator = 256;

// The validator of a 200 whose ETag and Last-Modified values are given (""
// when absent) into out: its entity tag when that is strong and safe to send
// back; without any entity tag, its Last-Modified date. False, with out
// empty, when there is none: such a body cannot be resumed. A weak tag names
// no exact bytes, and the date beside it is no stronger, so a response with
// a weak (or malformed) tag has no validator at all.
bool resume_validator(const char *etag, const char *last_modified, char (&out)[k_max_validator + 1]);

// Whether a 206 is the rest of the entity that validator names, from byte
// offset of its total bytes: its Content-Range is exactly
// "bytes offset-(total-1)/total", and its strong entity tag (or, when it has
// none, its Last-Modified date) equals validator. A server that ignores
// If-Range after the file changed answers with another file's validator,
// or none: never appended.
bool resume_continues(const char *content_range, const char *etag, const char *last_modified, long long offset,
                      long long total, const char *validator);

}  // namespace zel
