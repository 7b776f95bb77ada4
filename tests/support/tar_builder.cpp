/*
 * Composes tar archives byte by byte in memory, and wraps them as gzip or xz, so that tests can
 * also make archives that ordinary tools would not write. The add calls queue entries and the
 * modifiers alter the entry queued last; tar() then turns the queue into headers and padded data,
 * with any extension records placed before the entry they describe. The static functions work on
 * plain strings, so their output can be cut, joined or altered freely.
 */
#include "tar_builder.hpp"

#include <lzma.h>

#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace zel_test {

namespace {

uint32_t crc32(const std::string &data) {
  static uint32_t table[256];
  // Entry 1 is nonzero once the table is filled, so it doubles as the mark that the table exists.
  if (!table[1]) {
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = c & 1 ? 0xedb88320u ^ (c >> 1) : c >> 1;
      table[i] = c;
    }
  }
  uint32_t crc = 0xffffffffu;
  for (unsigned char b : data) crc = table[(crc ^ b) & 0xff] ^ (crc >> 8);
  return crc ^ 0xffffffffu;
}

void put_le32(std::string &out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

// value as width - 1 octal digits and a NUL; the high digits are cut when
// it does not fit.
void octal(char *field, std::size_t width, uint64_t value) {
  // Fills from the right: 0644 in a field of width 8 becomes "0000644" and the NUL.
  for (std::size_t i = width - 1; i-- > 0; value >>= 3) field[i] = static_cast<char>('0' + (value & 7));
  field[width - 1] = '\0';
}

std::string pad(std::string data) {
  // Rounds up to whole 512-byte blocks: 0 stays 0, 1 becomes 512, 512 stays and 513 becomes 1024.
  data.resize((data.size() + 511) / 512 * 512, '\0');
  return data;
}

// One 512-byte ustar header.
std::string header(const std::string &name, char type, uint64_t size, uint32_t mode, std::time_t mtime,
                   const std::string &link, bool bad_checksum) {
  char h[512] = {};
  // Names over 100 bytes are cut here; pax_path() or gnu_long_name() carries the full one.
  std::memcpy(h, name.data(), std::min<std::size_t>(name.size(), 100));
  octal(h + 100, 8, mode);
  octal(h + 108, 8, 0);
  octal(h + 116, 8, 0);
  octal(h + 124, 12, size);
  octal(h + 136, 12, static_cast<uint64_t>(mtime));
  h[156] = type;
  std::memcpy(h + 157, link.data(), std::min<std::size_t>(link.size(), 100));
  std::memcpy(h + 257, "ustar", 6);
  std::memcpy(h + 263, "00", 2);
  // The checksum is defined with its own field read as eight spaces, so they must be in place
  // before summing.
  std::memset(h + 148, ' ', 8);
  unsigned sum = 0;
  for (unsigned char c : h) sum += c;
  if (bad_checksum) ++sum;
  // Six digits always suffice, as 512 bytes of 255 sum to 0377000. The NUL lands at 154 and the
  // space follows it.
  std::snprintf(h + 148, 8, "%06o", sum);
  h[155] = ' ';
  return std::string(h, sizeof h);
}

// "len key=value\n", len counting itself.
std::string pax_record(const std::string &key, const std::string &value) {
  const std::string body = " " + key + "=" + value + "\n";
  // The length's own digits count, so it grows until it agrees with itself. For path=abc the body
  // has 10 bytes: 11 fails, since 2 + 10 is 12, and 12 holds, giving "12 path=abc".
  std::size_t len = body.size() + 1;
  while (std::to_string(len).size() + body.size() != len) ++len;
  return std::to_string(len) + body;
}

}  // namespace

TarBuilder &TarBuilder::add(const std::string &name, const std::string &data, const std::string &link, char type,
                            uint32_t mode) {
  Entry e;
  e.name = name;
  e.data = data;
  e.link = link;
  e.type = type;
  e.mode = mode;
  entries_.push_back(e);
  return *this;
}

TarBuilder &TarBuilder::file(const std::string &name, const std::string &data, uint32_t mode) {
  return add(name, data, "", '0', mode);
}
TarBuilder &TarBuilder::dir(const std::string &name, uint32_t mode) {
  return add(name, "", "", '5', mode);
}
TarBuilder &TarBuilder::symlink(const std::string &name, const std::string &target) {
  return add(name, "", target, '2', 0777);
}
TarBuilder &TarBuilder::hardlink(const std::string &name, const std::string &target) {
  return add(name, "", target, '1', 0644);
}
TarBuilder &TarBuilder::special(const std::string &name, char type) {
  return add(name, "", "", type, 0644);
}
TarBuilder &TarBuilder::mtime(std::time_t seconds, long nanoseconds) {
  // Applies to the entry added last, as the other modifiers do, so an entry must have been added
  // before.
  entries_.back().mtime = seconds;
  entries_.back().nsec = nanoseconds;
  return *this;
}
TarBuilder &TarBuilder::pax_path(const std::string &path) {
  entries_.back().pax_path = path;
  return *this;
}
TarBuilder &TarBuilder::gnu_long_name() {
  entries_.back().gnu_long = true;
  return *this;
}
TarBuilder &TarBuilder::bad_checksum() {
  entries_.back().bad_checksum = true;
  return *this;
}

std::string TarBuilder::tar() const {
  std::string out;
  for (const Entry &e : entries_) {
    std::string pax;
    if (!e.pax_path.empty()) pax += pax_record("path", e.pax_path);
    // The ustar field holds whole seconds only; a fraction needs a pax record, with nine digits so
    // that leading zeros keep their place.
    if (e.nsec) {
      char t[64];
      std::snprintf(t, sizeof t, "%lld.%09ld", static_cast<long long>(e.mtime), e.nsec);
      pax += pax_record("mtime", t);
    }
    if (!pax.empty()) out += header("PaxHeaders/x", 'x', pax.size(), 0644, e.mtime, "", false) + pad(pax);
    if (e.gnu_long) {
      // The terminating NUL is part of the long name's data and counts in its size.
      const std::string name = e.name + std::string(1, '\0');
      out += header("././@LongLink", 'L', name.size(), 0644, 0, "", false) + pad(name);
    }
    out += header(e.name, e.type, e.data.size(), e.mode, e.mtime, e.link, e.bad_checksum) + pad(e.data);
  }
  // Two zero blocks end the archive, which is then filled up to a multiple of 10240 bytes: a
  // single empty file gives 512 + 1024, rounded to 10240.
  out += std::string(1024, '\0');
  out.resize((out.size() + 10239) / 10240 * 10240, '\0');
  return out;
}

// Gives the header alone, so size can announce data that the caller need not supply.
std::string TarBuilder::file_header(const std::string &name, uint64_t size, uint32_t mode) {
  return header(name, '0', size, mode, 1700000000, "", false);
}

// Stores the data uncompressed, in deflate blocks of block_size bytes. The block length is a
// 16-bit field, so block_size must lie between 1 and 65535. The loop runs once even for empty
// data, because the stream needs a final block.
std::string TarBuilder::gzip(const std::string &data, std::size_t block_size) {
  std::string out("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03", 10);
  std::size_t at = 0;
  do {
    const std::size_t n = std::min(block_size, data.size() - at);
    const bool final = at + n == data.size();
    // The low bit marks the last block and the two bits above it, zero, mean stored; the rest pads
    // to a byte.
    out.push_back(final ? 1 : 0);
    out.push_back(static_cast<char>(n & 0xff));
    out.push_back(static_cast<char>(n >> 8));
    out.push_back(static_cast<char>(~n & 0xff));
    out.push_back(static_cast<char>((~n >> 8) & 0xff));
    out.append(data, at, n);
    at += n;
  } while (at < data.size());
  put_le32(out, crc32(data));
  put_le32(out, static_cast<uint32_t>(data.size()));
  return out;
}

std::string TarBuilder::xz(const std::string &data) {
  std::string out(lzma_stream_buffer_bound(data.size()), '\0');
  std::size_t size = 0;
  if (lzma_easy_buffer_encode(0, LZMA_CHECK_CRC64, nullptr, reinterpret_cast<const uint8_t *>(data.data()),
                              data.size(), reinterpret_cast<uint8_t *>(out.data()), &size, out.size()) != LZMA_OK) {
    throw std::runtime_error("lzma_easy_buffer_encode failed");
  }
  out.resize(size);
  return out;
}

std::string TarBuilder::xz_with_dictionary(std::string xz, unsigned char property) {
  // The block header follows the 12-byte stream header: its size, its
  // flags, the sizes the flags announce, then the one filter's ID (LZMA2,
  // 0x21), the size of its properties (1) and the property byte.
  constexpr std::size_t k_block = 12;
  // The size byte counts four-byte units less one: a stored 2 means (2 + 1) * 4 = 12 bytes, CRC
  // included.
  const std::size_t header_size = (static_cast<unsigned char>(xz.at(k_block)) + 1u) * 4u;
  const unsigned char flags = static_cast<unsigned char>(xz.at(k_block + 1));
  std::size_t at = k_block + 2;
  const auto skip_vli = [&] {
    // In these variable-length integers a set high bit means that another byte follows.
    while (static_cast<unsigned char>(xz.at(at++)) & 0x80) {
    }
  };
  if (flags & 0x40) skip_vli();  // compressed size
  if (flags & 0x80) skip_vli();  // uncompressed size
  if ((flags & 0x03) != 0 || xz.at(at) != 0x21 || xz.at(at + 1) != 0x01) {
    throw std::runtime_error("not a one-filter LZMA2 block");
  }
  xz.at(at + 2) = static_cast<char>(property);
  // The header's last four bytes are a CRC of the rest. Without a new one a decoder would reject
  // the header as corrupt and never act on the changed dictionary size.
  const uint32_t crc = lzma_crc32(reinterpret_cast<const uint8_t *>(xz.data() + k_block), header_size - 4, 0);
  for (int i = 0; i < 4; ++i) xz.at(k_block + header_size - 4 + i) = static_cast<char>((crc >> (8 * i)) & 0xff);
  return xz;
}

}  // namespace zel_test
