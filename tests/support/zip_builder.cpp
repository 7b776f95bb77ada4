/*
 * Queues entries and raw header edits, lets libzip write a regular archive to a scratch file,
 * reads it back and patches the bytes. Modifiers act on the entry returned by last(), so one must
 * have been added. bytes() runs the stages in a fixed order, because the edits need the headers
 * libzip has written. apply_edits() pairs entries with central headers by position, and each edit
 * keeps the archive's length, so the offsets found on the way stay valid.
 */
#include "zip_builder.hpp"

#include <zip.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <unistd.h>
#include <utility>

#include "temp_dir.hpp"

namespace zel_test {

namespace {

// Puts the little-endian value together byte by byte, so neither host byte order nor alignment
// matters. A read past the end throws instead of returning garbage.
uint32_t get32(const std::string &s, std::size_t at) {
  if (at + 4 > s.size()) throw std::runtime_error("zip builder: header out of range");
  const auto *p = reinterpret_cast<const unsigned char *>(s.data() + at);
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
uint16_t get16(const std::string &s, std::size_t at) {
  if (at + 2 > s.size()) throw std::runtime_error("zip builder: header out of range");
  const auto *p = reinterpret_cast<const unsigned char *>(s.data() + at);
  return uint16_t(p[0] | p[1] << 8);
}
// at() throws beyond the end, so a write can change the archive but not extend it.
void put32(std::string &s, std::size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) s.at(at + i) = char(v >> (8 * i));
}
void put16(std::string &s, std::size_t at, uint16_t v) {
  for (int i = 0; i < 2; ++i) s.at(at + i) = char(v >> (8 * i));
}

// Offsets of the fields in a local (30-byte) and a central (46-byte) header.
struct Offsets {
  std::size_t flags, method, crc, csize, usize, name_len, name;
};
constexpr Offsets k_local{6, 8, 14, 18, 22, 26, 30};
constexpr Offsets k_central{8, 10, 16, 20, 24, 28, 46};

// Discarding drops pending changes without writing a file, which suits the paths that throw before
// zip_close has succeeded.
struct ZipCloser {
  void operator()(zip_t *z) const noexcept { zip_discard(z); }
};

}  // namespace

// The date packs years since 1980, month and day into 7, 4 and 5 bits: 2024-02-01 gives 44 << 9 |
// 2 << 5 | 1 = 0x5841. tm_year counts from 1900, hence the 80. The time packs hours, minutes and
// half seconds, so 22:00:00 gives 22 << 11 = 0xB000. Only the years 1980 to 2107 fit.
void to_dos_time(std::time_t t, uint16_t *date, uint16_t *time) {
  std::tm tm{};
  localtime_r(&t, &tm);
  *date = uint16_t((tm.tm_year - 80) << 9 | (tm.tm_mon + 1) << 5 | tm.tm_mday);
  *time = uint16_t(tm.tm_hour << 11 | tm.tm_min << 5 | tm.tm_sec / 2);
}

// Fields out of range are normalised by mktime: date 0 means month 0 and day 0 of 1980, which
// comes out as 30 November 1979.
std::time_t from_dos_time(uint16_t date, uint16_t time) {
  std::tm tm{};
  tm.tm_year = (date >> 9) + 80;
  tm.tm_mon = ((date >> 5) & 15) - 1;
  tm.tm_mday = date & 31;
  tm.tm_hour = time >> 11;
  tm.tm_min = (time >> 5) & 63;
  tm.tm_sec = (time & 31) * 2;
  // Leaves it to mktime to work out whether daylight saving time applies on that day.
  tm.tm_isdst = -1;
  return std::mktime(&tm);
}

// back() on an empty vector is undefined, so a modifier called before any entry is reported here.
ZipBuilder::Entry &ZipBuilder::last() {
  if (entries_.empty()) throw std::logic_error("zip builder: no entry to modify");
  return entries_.back();
}

ZipBuilder &ZipBuilder::file(const std::string &name, const std::string &data, Method method) {
  Entry entry;
  entry.name = name;
  entry.data = data;
  entry.method = method;
  entries_.push_back(std::move(entry));
  return *this;
}

ZipBuilder &ZipBuilder::dir(const std::string &name) {
  file(name, "", Method::Store);
  return attributes(ZIP_OPSYS_DOS, 0x10);
}

ZipBuilder &ZipBuilder::attributes(uint8_t opsys, uint32_t external) {
  Entry &e = last();
  e.has_attributes = true;
  e.opsys = opsys;
  e.external = external;
  return *this;
}

ZipBuilder &ZipBuilder::dos_time(uint16_t date, uint16_t time) {
  last().date = date;
  last().time = time;
  return *this;
}

ZipBuilder &ZipBuilder::mtime(std::time_t t) {
  to_dos_time(t, &last().date, &last().time);
  return *this;
}

// Only queues the change. Edits are applied in call order, so the later of two edits to one field
// wins, and a relative one adds to whatever an earlier one left there.
ZipBuilder &ZipBuilder::edit(Field field, uint32_t value, Header where, bool relative, std::string name) {
  last().edits.push_back(Edit{field, value, relative, std::move(name), where});
  return *this;
}

ZipBuilder &ZipBuilder::set_crc(uint32_t crc, Header where) { return edit(Field::Crc, crc, where); }
ZipBuilder &ZipBuilder::set_compressed_size(uint32_t size, Header where) {
  return edit(Field::CompressedSize, size, where);
}
ZipBuilder &ZipBuilder::set_uncompressed_size(uint32_t size, Header where) {
  return edit(Field::UncompressedSize, size, where);
}
ZipBuilder &ZipBuilder::adjust_compressed_size(int32_t delta, Header where) {
  // A negative delta works through unsigned wraparound: -1 becomes 0xffffffff, and 100 plus that
  // is 99 modulo 2^32.
  return edit(Field::CompressedSize, static_cast<uint32_t>(delta), where, true);
}
ZipBuilder &ZipBuilder::adjust_uncompressed_size(int32_t delta, Header where) {
  return edit(Field::UncompressedSize, static_cast<uint32_t>(delta), where, true);
}
ZipBuilder &ZipBuilder::set_method(uint16_t method, Header where) { return edit(Field::Method, method, where); }
ZipBuilder &ZipBuilder::set_flags(uint16_t flags, Header where) { return edit(Field::Flags, flags, where); }
ZipBuilder &ZipBuilder::rename_raw(const std::string &name, Header where) {
  // A name of another length would shift the bytes behind it and break the offsets stored in the
  // archive.
  if (name.size() != last().name.size()) throw std::logic_error("zip builder: rename_raw needs a name of the same length");
  return edit(Field::Name, 0, where, false, name);
}

void ZipBuilder::apply_edits(std::string &archive) const {
  // The end-of-central-directory record: libzip writes no archive comment,
  // so it is the last 22 bytes.
  if (archive.size() < 22 || get32(archive, archive.size() - 22) != 0x06054b50)
    throw std::runtime_error("zip builder: no end record");
  const std::size_t eocd = archive.size() - 22;
  // In the end record, offset 16 holds the start of the central directory and offset 10 the total
  // number of entries.
  std::size_t central = get32(archive, eocd + 16);
  const uint16_t count = get16(archive, eocd + 10);
  // The loop below relies on one central header per entry, in the order they were added.
  if (count != entries_.size()) throw std::runtime_error("zip builder: entry count differs");
  for (const Entry &entry : entries_) {
    if (get32(archive, central) != 0x02014b50) throw std::runtime_error("zip builder: bad central header");
    // The central header keeps the offset of its local header at byte 42.
    const std::size_t local = get32(archive, central + 42);
    if (get32(archive, local) != 0x04034b50) throw std::runtime_error("zip builder: bad local header");
    for (const Edit &e : entry.edits) {
      // Pass 0 handles the local header and pass 1 the central one; the test below skips the copy
      // the edit does not ask for.
      for (int copy = 0; copy < 2; ++copy) {
        const bool is_local = copy == 0;
        if ((is_local && e.where == Header::Central) || (!is_local && e.where == Header::Local)) continue;
        const Offsets &o = is_local ? k_local : k_central;
        const std::size_t at = is_local ? local : central;
        auto put_size = [&](std::size_t field_at) {
          put32(archive, field_at, e.relative ? get32(archive, field_at) + e.value : e.value);
        };
        switch (e.field) {
          case Field::Crc: put32(archive, at + o.crc, e.value); break;
          case Field::CompressedSize: put_size(at + o.csize); break;
          case Field::UncompressedSize: put_size(at + o.usize); break;
          case Field::Method: put16(archive, at + o.method, uint16_t(e.value)); break;
          case Field::Flags: put16(archive, at + o.flags, uint16_t(e.value)); break;
          case Field::Name:
            // Checks the length in the archive itself, so that the replacement cannot spill into
            // the bytes after the name.
            if (get16(archive, at + o.name_len) != e.name.size()) throw std::runtime_error("zip builder: name length");
            archive.replace(at + o.name, e.name.size(), e.name);
            break;
        }
      }
    }
    // The next header follows the 46 fixed bytes, the name, the extra field and the comment: a
    // name of 5 bytes and nothing else makes a step of 51.
    central += 46 + get16(archive, central + 28) + get16(archive, central + 30) + get16(archive, central + 32);
  }
}

std::string ZipBuilder::bytes() const {
  if (entries_.empty()) {
    std::string end(22, '\0');
    put32(end, 0, 0x06054b50);
    return end;
  }
  // Declared before za, so the archive handle is closed or discarded before its directory is
  // removed.
  TempDir scratch;
  const std::string path = scratch / "archive.zip";
  int err = 0;
  std::unique_ptr<zip_t, ZipCloser> za(zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err));
  if (!za) throw std::runtime_error("zip builder: zip_open failed");
  for (const Entry &e : entries_) {
    // The data stays owned by entries_ until zip_close has read it.
    zip_source_t *src = zip_source_buffer(za.get(), e.data.data(), e.data.size(), 0);
    if (!src) throw std::runtime_error("zip builder: zip_source_buffer failed");
    zip_int64_t index = zip_file_add(za.get(), e.name.c_str(), src, ZIP_FL_ENC_GUESS);
    // libzip takes over the source only when the entry was added; after a failure it still belongs
    // to the caller.
    if (index < 0) {
      zip_source_free(src);
      throw std::runtime_error("zip builder: cannot add " + e.name + ": " + zip_strerror(za.get()));
    }
    const auto i = static_cast<zip_uint64_t>(index);
    const bool ok =
        zip_set_file_compression(za.get(), i, e.method == Method::Store ? ZIP_CM_STORE : ZIP_CM_DEFLATE,
                                 e.method == Method::Store ? 0 : 9) == 0 &&
        zip_file_set_dostime(za.get(), i, e.time, e.date, 0) == 0 &&
        (!e.has_attributes || zip_file_set_external_attributes(za.get(), i, 0, e.opsys, e.external) == 0);
    if (!ok) throw std::runtime_error("zip builder: cannot set up " + e.name + ": " + zip_strerror(za.get()));
  }
  // The file is written here, so the entries' buffers must stay unchanged until this returns. On
  // failure the handle remains open and za discards it.
  if (zip_close(za.get()) != 0) throw std::runtime_error(std::string("zip builder: zip_close failed: ") + zip_strerror(za.get()));
  // A successful zip_close has already freed the handle, so za must give it up without discarding
  // it again.
  za.release();
  std::string archive = read_file(path);
  apply_edits(archive);
  return archive;
}

void ZipBuilder::write(const std::string &path) const { write_file(path, bytes()); }

}  // namespace zel_test
