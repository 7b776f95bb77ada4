// The record of a kept part, and which parts can still be resumed.
#include "download_part.hpp"

#include <sys/xattr.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "download.hpp"
#include "install_work.hpp"
#include "testing.hpp"

namespace zel {

namespace {

// Set only by the tests' seam; 0: the real clock.
std::time_t s_part_clock = 0;

// The record's text: five lines, the URL, the validator, the announced
// length, the bytes written and the boot (in decimal), each without white
// space at either end.
constexpr std::size_t k_record_size = sizeof part_record::url + sizeof part_record::validator + 64;

// Takes one line of text (up to '\n' or end) into out, which must be at
// least 1 byte longer; false for an empty line, one too long, or one with a
// control character.
bool take_line(const char *&at, const char *end, char *out, std::size_t size) {
  const char *nl = static_cast<const char *>(std::memchr(at, '\n', static_cast<std::size_t>(end - at)));
  const char *stop = nl ? nl : end;
  const auto len = static_cast<std::size_t>(stop - at);
  if (len == 0 || len >= size) return false;
  for (const char *c = at; c < stop; ++c) {
    if (static_cast<unsigned char>(*c) < 0x20 || static_cast<unsigned char>(*c) == 0x7f) return false;
  }
  std::memcpy(out, at, len);
  out[len] = '\0';
  at = nl ? nl + 1 : end;
  return true;
}

// A line of decimal digits that fits into an unsigned 64-bit number.
bool take_unsigned(const char *&at, const char *end, unsigned long long *out) {
  char digits[24];
  if (!take_line(at, end, digits, sizeof digits)) return false;
  for (const char *c = digits; *c; ++c) {
    if (*c < '0' || *c > '9') return false;
  }
  errno = 0;
  *out = std::strtoull(digits, nullptr, 10);
  return errno == 0;
}

// The same for a length, which fits into a long long.
bool take_length(const char *&at, const char *end, long long *out) {
  unsigned long long value = 0;
  if (!take_unsigned(at, end, &value) || value > static_cast<unsigned long long>(LLONG_MAX)) return false;
  *out = static_cast<long long>(value);
  return true;
}

}  // namespace

bool write_part_record(int fd, const part_record &rec, unsigned long long boot) noexcept {
  char text[k_record_size];
  const int n = std::snprintf(text, sizeof text, "%s\n%s\n%lld\n%lld\n%llu", rec.url, rec.validator, rec.total,
                              rec.written, boot);
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof text) return false;
  return set_extended_attribute(fd, k_part_attribute, text, static_cast<std::size_t>(n)) == 0;
}

bool write_part_record(int fd, const part_record &rec) noexcept {
  return write_part_record(fd, rec, static_cast<unsigned long long>(current_boot()));
}

bool read_part_record(int fd, part_record *rec) noexcept {
  char text[k_record_size];
  const ssize_t n = fgetxattr(fd, k_part_attribute, text, sizeof text);
  if (n <= 0) return false;
  const char *at = text;
  const char *end = text + n;
  part_record r;
  if (!take_line(at, end, r.url, sizeof r.url) || !take_line(at, end, r.validator, sizeof r.validator) ||
      !take_length(at, end, &r.total) || !take_length(at, end, &r.written) || !take_unsigned(at, end, &r.boot) ||
      at != end) {
    return false;
  }
  if (r.total <= 0 || r.written > r.total) return false;
  *rec = r;
  return true;
}

bool resumable_part(int fd, const struct stat &st, part_record *rec) noexcept {
  part_record r;
  if (!S_ISREG(st.st_mode) || !read_part_record(fd, &r) || st.st_size > r.total) return false;
  if (st.st_mtime <= part_clock() - k_part_max_age_s) return false;
  if (rec) *rec = r;
  return true;
}

std::time_t part_clock() noexcept { return s_part_clock ? s_part_clock : std::time(nullptr); }

void testing::set_part_clock(std::time_t now) { s_part_clock = now; }

}  // namespace zel
