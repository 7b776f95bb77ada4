// Small tar.gz and tar.xz archives for tests and fuzz seeds, written header by header
// (ustar, with pax and GNU long-name records where asked), so that a test can
// make what no well-behaved archiver writes: links that climb, devices, bad
// checksums, pax names that override a harmless one. The gzip side stores
// its data in uncompressed deflate blocks and can be damaged as well.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

namespace zel_test {

class TarBuilder {
 public:
  // Entries, in archive order. mode is the whole permission field (setuid
  // and the like included).
  TarBuilder &file(const std::string &name, const std::string &data, uint32_t mode = 0644);
  TarBuilder &dir(const std::string &name, uint32_t mode = 0755);
  TarBuilder &symlink(const std::string &name, const std::string &target);
  TarBuilder &hardlink(const std::string &name, const std::string &target);
  // An entry of a raw type flag with no data: '3' character device, '4'
  // block device, '6' FIFO.
  TarBuilder &special(const std::string &name, char type);

  // Modifiers of the entry added last.
  TarBuilder &mtime(std::time_t seconds, long nanoseconds = 0);  // nanoseconds travel in a pax record
  TarBuilder &pax_path(const std::string &path);  // a pax record overriding the header's name
  TarBuilder &gnu_long_name();                     // the name travels in a GNU 'L' record
  TarBuilder &bad_checksum();                      // the header's checksum is off by one

  // The tar stream: the entries, the two zero blocks that end it, padding
  // to a 10240-byte record.
  std::string tar() const;
  // tar() as one gzip member.
  std::string tar_gz() const { return gzip(tar()); }
  // tar() as one xz stream.
  std::string tar_xz() const { return xz(tar()); }

  // The 512-byte ustar header of a regular file of size bytes, for a test
  // that makes the data and the end of the stream itself.
  static std::string file_header(const std::string &name, uint64_t size, uint32_t mode = 0644);

  // A gzip member holding data in stored deflate blocks of at most
  // block_size bytes.
  static std::string gzip(const std::string &data, std::size_t block_size = 65535);

  // An xz stream holding data, made by liblzma with a small dictionary
  // (preset 0: 256 KiB) and a CRC-64 check, in one block.
  static std::string xz(const std::string &data);
  // The xz stream made by xz() with its block header announcing the LZMA2
  // dictionary that property (0 to 40) stands for: (2 | (property & 1)) <<
  // (property / 2 + 11) bytes, 37 for 1.5 GiB. The header's CRC-32 is made
  // again, so that only the dictionary's size is amiss.
  static std::string xz_with_dictionary(std::string xz, unsigned char property);

 private:
  struct Entry {
    std::string name;
    std::string data;
    std::string link;
    char type = '0';
    uint32_t mode = 0;
    std::time_t mtime = 1700000000;
    long nsec = 0;
    std::string pax_path;
    bool gnu_long = false;
    bool bad_checksum = false;
  };
  TarBuilder &add(const std::string &name, const std::string &data, const std::string &link, char type, uint32_t mode);
  std::vector<Entry> entries_;
};

// Where the parts of a gzip member lie, for tests that damage one of them.
inline constexpr std::size_t k_gzip_trailer = 8;  // CRC-32, then ISIZE, both little-endian

}  // namespace zel_test
