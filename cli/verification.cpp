/*
 * Turns the verification record kept in a version directory's extended attribute into display
 * text. One function reads and shortens a single record; the other lays out a whole listing and
 * calls the first for each row, so a version without a record still gets a row.
 */
#include "verification.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sys/xattr.h>

namespace {

constexpr char k_attribute[] = "user.kestavor-zel.verified";
constexpr char k_signed_prefix[] = "verified: SHA-256 and signature of ";

bool hex_digits(const std::string &s) {
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace

namespace zel_cli {

std::string verification_line(const std::string &dir) {
  char value[256];
  const ssize_t n = getxattr(dir.c_str(), k_attribute, value, sizeof value);
  if (n < 0) {
    if (errno == ENOTSUP) return "verification not recorded (the file system keeps no extended attributes)";
    return "verification not recorded";
  }
  // getxattr adds no terminating NUL, so the length comes from n.
  std::string text(value, static_cast<std::size_t>(n));
  const std::size_t prefix = sizeof k_signed_prefix - 1;
  if (text.compare(0, prefix, k_signed_prefix) == 0) {
    // The fingerprint, and what follows it (", checked when downloaded").
    const std::string fingerprint = text.substr(prefix, 40);
    const std::string rest = text.size() > prefix + 40 ? text.substr(prefix + 40) : "";
    // A record that fails these checks, such as one with a 39-digit fingerprint, is returned as it
    // was read.
    if (fingerprint.size() == 40 && hex_digits(fingerprint) && (rest.empty() || rest[0] == ',')) {
      return text.substr(0, prefix) + fingerprint.substr(0, 4) + "\u2026" + fingerprint.substr(36) + rest;
    }
  }
  return text;
}

std::string verification_listing(const std::vector<installed_version> &versions) {
  std::size_t width = 0;
  for (const auto &v : versions) width = std::max(width, v.version.size());
  std::string text;
  for (const auto &v : versions) {
    // width is the longest version, so the subtraction cannot go below zero; listed with v20.11.1,
    // v18.9.0 is followed by 3 blanks.
    text += (v.current ? "* " : "  ") + v.version + std::string(width - v.version.size() + 2, ' ') +
            verification_line(v.path) + '\n';
  }
  return text;
}

}  // namespace zel_cli
