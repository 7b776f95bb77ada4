// Small ZIP archives for tests and fuzz seeds, written with libzip's writer
// and then, where a test needs damage libzip would never write, edited byte
// by byte in their local and central headers.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

namespace zel_test {

class ZipBuilder {
 public:
  enum class Method : uint16_t { Store = 0, Deflate = 8 };
  // Which copy of an entry's header a raw edit changes.
  enum class Header { Both, Local, Central };

  // A file entry. The name is stored byte for byte: leading "/", "..",
  // backslashes and names libzip would reject as duplicates are all possible
  // (see rename_raw). Deflated data is compressed by libzip at level 9.
  ZipBuilder &file(const std::string &name, const std::string &data, Method method = Method::Deflate);
  // A directory entry: empty, stored, named exactly name (a trailing "/" is
  // not added), with the DOS directory attribute 0x10 as DOS archivers write.
  ZipBuilder &dir(const std::string &name);

  // Modifiers of the entry added last.
  ZipBuilder &attributes(uint8_t opsys, uint32_t external);  // "made by" system and external attributes
  ZipBuilder &dos_time(uint16_t date, uint16_t time);        // raw DOS date and time fields
  ZipBuilder &mtime(std::time_t t);                          // t as local DOS time (2 s resolution)

  // Raw edits of the entry added last, applied after libzip has written the
  // archive. Sizes and CRC in the local header are edited only where libzip
  // put them there (it writes no data descriptors to a file).
  ZipBuilder &set_crc(uint32_t crc, Header where = Header::Both);
  ZipBuilder &set_compressed_size(uint32_t size, Header where = Header::Both);
  ZipBuilder &set_uncompressed_size(uint32_t size, Header where = Header::Both);
  // Adds delta to the size libzip wrote (a stream cut short, one that runs on).
  ZipBuilder &adjust_compressed_size(int32_t delta, Header where = Header::Both);
  ZipBuilder &adjust_uncompressed_size(int32_t delta, Header where = Header::Both);
  ZipBuilder &set_method(uint16_t method, Header where = Header::Both);
  ZipBuilder &set_flags(uint16_t flags, Header where = Header::Both);  // general purpose bits (bit 0: encrypted)
  // Replaces the stored name by one of the same length, for names libzip's
  // writer refuses (an exact duplicate, the empty prefix of another entry).
  ZipBuilder &rename_raw(const std::string &name, Header where = Header::Both);

  std::size_t size() const { return entries_.size(); }

  // Builds the archive. An archive without entries is the bare 22-byte end
  // record (libzip deletes an empty archive instead of writing one).
  std::string bytes() const;
  void write(const std::string &path) const;

 private:
  enum class Field { Crc, CompressedSize, UncompressedSize, Method, Flags, Name };
  struct Edit {
    Field field;
    uint32_t value;
    bool relative;  // value is added to what libzip wrote
    std::string name;
    Header where;
  };
  struct Entry {
    std::string name;
    std::string data;
    Method method = Method::Deflate;
    bool has_attributes = false;
    uint8_t opsys = 0;
    uint32_t external = 0;
    uint16_t date = 0x5841;  // 2024-02-01
    uint16_t time = 0xB000;  // 22:00:00
    std::vector<Edit> edits;
  };

  Entry &last();
  ZipBuilder &edit(Field field, uint32_t value, Header where, bool relative = false, std::string name = {});
  void apply_edits(std::string &archive) const;

  std::vector<Entry> entries_;
};

// The DOS date and time fields of a local time; seconds are rounded down to
// an even number.
void to_dos_time(std::time_t t, uint16_t *date, uint16_t *time);
// The local time that DOS date and time fields denote.
std::time_t from_dos_time(uint16_t date, uint16_t time);

}  // namespace zel_test
