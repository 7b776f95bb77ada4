// ZIP archives: entries planned from the central directory, in its order;
// stored and deflated data read raw through libzip and checked here.
#include "install_zip.hpp"

#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "install_entry.hpp"
#include "install_libs.hpp"
#include "raii.hpp"

namespace zel {

namespace {

constexpr std::size_t k_in_size = 64 * 1024;

// One entry as unpacking treats it, decided from the central directory
// before anything is made.
struct planned_entry {
  entry_kind what;
  bool deflated;
  bool has_mtime;
  uint32_t crc;
  uint64_t index;
  uint64_t size;
  time_t mtime;
  std::size_t dest;  // offset of the final path in the plan's text
};

class zip_reader final : public block_source {
 public:
  bool open(const char *path, const char *version_dir, const char *prefix) {
    // Opening reads the central directory only, without comparing each entry
    // with its local header (ZIP_CHECKCONS): a damaged entry fails when it is
    // reached, by its data's size and CRC-32.
    if (!zip_ || !isal_) return false;
    int zip_error = 0;
    za_.reset(zip_->open(path, ZIP_RDONLY, &zip_error));
    if (!za_) return false;
    plan_entries(version_dir, prefix);
    return true;
  }

  bool next(block &b) override {
    if (stopped_) return false;
    b.clear();
    if (!raw_) {
      if (pos_ == entries_.size()) {
        stopped_ = true;
        return false;
      }
      const planned_entry &e = entries_[pos_];
      announce(e, *b.header);
      b.begins = true;
      if (e.what != entry_kind::file) {
        b.last = true;
        b.ok = true;
        ++pos_;
        return true;
      }
      raw_.reset(zip_->fopen_index(za_.get(), e.index, ZIP_FL_COMPRESSED));
      if (!raw_) return finish(b, false);
      total_ = 0;
      sum_ = 0;
      input_ended_ = false;
      if (e.deflated) {
        isal_->inflate_init(&inflate_);
        inflate_.crc_flag = ISAL_GZIP_NO_HDR;
      }
    }
    const planned_entry &e = entries_[pos_];
    return e.deflated ? fill_inflated(b, e) : fill_stored(b, e);
  }

  bool rewind() override {
    raw_.reset();
    pos_ = 0;
    stopped_ = false;
    return true;
  }

  bool last_reports_100() const override { return false; }

 private:
  // Reads the central directory into the plan: each entry's final path and
  // how it is to be unpacked.
  void plan_entries(const char *version_dir, const char *prefix) {
    const std::size_t vlen = std::strlen(version_dir);
    const std::size_t prefix_len = std::strlen(prefix);
    const zip_int64_t count = zip_->get_num_entries(za_.get(), 0);
    entry_count_ = count > 0 ? static_cast<uint64_t>(count) : 0;
    for (uint64_t index = 0; index < entry_count_; ++index) {
      zip_stat_t st;
      if (zip_->stat_index(za_.get(), index, ZIP_FL_ENC_RAW, &st) != 0 || !(st.valid & ZIP_STAT_NAME) || !st.name) {
        continue;
      }
      char dest[2048];
      bool dotdot = false;
      if (!map_entry_name(st.name, version_dir, vlen, prefix, prefix_len, dest, &dotdot)) continue;

      planned_entry e{};
      e.index = index;
      e.dest = paths_.size();
      if (dotdot) {
        e.what = entry_kind::refused;
      } else if (is_directory(index, st.name)) {
        e.what = entry_kind::directory;
      } else if (can_unpack(st)) {
        e.what = entry_kind::file;
        e.deflated = st.comp_method == ZIP_CM_DEFLATE;
        e.size = st.size;
        e.crc = st.crc;
        e.has_mtime = (st.valid & ZIP_STAT_MTIME) != 0;
        e.mtime = st.mtime;
      } else {
        e.what = entry_kind::refused;
      }
      entries_.push_back(e);
      paths_.append(dest).push_back('\0');
    }
  }

  // A name ending in "/" (the whole stored name, before the cut), or the DOS
  // directory attribute, whatever system made the archive.
  bool is_directory(uint64_t index, const char *stored_name) const {
    const std::size_t len = std::strlen(stored_name);
    if (len > 0 && stored_name[len - 1] == '/') return true;
    zip_uint8_t opsys = 0;
    zip_uint32_t attributes = 0;
    return zip_->file_get_external_attributes(za_.get(), index, 0, &opsys, &attributes) == 0 &&
           (attributes & 0x10) != 0;
  }

  // Encrypted entries and methods other than store and deflate are refused.
  // Entries flagged as patch data are unpacked like any other: libzip does
  // not show that flag.
  static bool can_unpack(const zip_stat_t &st) {
    if (!(st.valid & ZIP_STAT_ENCRYPTION_METHOD) || st.encryption_method != ZIP_EM_NONE) return false;
    if (!(st.valid & ZIP_STAT_COMP_METHOD) || (st.comp_method != ZIP_CM_STORE && st.comp_method != ZIP_CM_DEFLATE)) {
      return false;
    }
    return (st.valid & ZIP_STAT_SIZE) && (st.valid & ZIP_STAT_CRC);
  }

  // ZIP entries carry no modes; the progress of an entry is its position
  // over the central directory's entry count.
  void announce(const planned_entry &e, entry_header &h) const {
    h.kind = e.what;
    h.has_mode = false;
    h.mode = 0;
    h.has_mtime = e.has_mtime;
    h.mtime = {e.mtime, 0};
    h.percent = static_cast<double>(e.index + 1) / static_cast<double>(entry_count_) * 100.0;
    std::snprintf(h.dest, sizeof h.dest, "%s", paths_.c_str() + e.dest);
    h.target[0] = '\0';
  }

  bool finish(block &b, bool ok) {
    b.last = true;
    b.ok = ok;
    raw_.reset();
    ++pos_;
    if (!ok) stopped_ = true;
    return true;
  }

  // A stored entry: its raw bytes are the content.
  bool fill_stored(block &b, const planned_entry &e) {
    while (b.len < k_block_size) {
      const zip_int64_t n = zip_->fread(raw_.get(), b.data + b.len, k_block_size - b.len);
      if (n < 0) return finish(b, false);
      if (n == 0) return finish(b, total_ == e.size && sum_ == e.crc);
      const auto len = static_cast<uint64_t>(n);
      if (len > e.size - total_) return finish(b, false);
      sum_ = isal_->crc32_gzip_refl(sum_, b.data + b.len, len);
      total_ += len;
      b.len += static_cast<std::size_t>(len);
    }
    return true;
  }

  // A deflated entry: its raw stream is inflated as it is read. The stream
  // must end exactly where the entry's data ends, produce exactly size bytes
  // and match the CRC-32; output beyond size fails before it is handed on.
  //
  // This stands in for libzip's own reading of the entry, which inflates
  // with zlib and spends most of an installation there: ISA-L inflates the
  // same stream in about half the time and computes the CRC-32 on the way.
  // Read raw, libzip checks neither the size nor the CRC, so both are checked
  // here, and a truncated stream, which ISA-L takes for one still waiting for
  // input, is told apart by the end of the entry's data.
  bool fill_inflated(block &b, const planned_entry &e) {
    inflate_state &state = inflate_;
    while (state.block_state != ISAL_BLOCK_FINISH) {
      if (b.len == k_block_size) return true;
      if (state.avail_in == 0 && !input_ended_) {
        const zip_int64_t n = zip_->fread(raw_.get(), in_, sizeof in_);
        if (n < 0) return finish(b, false);
        if (n == 0) {
          input_ended_ = true;
        } else {
          state.next_in = in_;
          state.avail_in = static_cast<uint32_t>(n);
        }
      }
      const uint32_t in_before = state.avail_in;
      const std::size_t room = k_block_size - b.len;
      state.next_out = b.data + b.len;
      state.avail_out = static_cast<uint32_t>(room);
      const int rc = isal_->inflate(&state);
      if (rc < 0 || rc == ISAL_NEED_DICT) return finish(b, false);
      const std::size_t produced = room - state.avail_out;
      if (produced > e.size - total_) return finish(b, false);
      total_ += produced;
      b.len += produced;
      if (produced == 0 && state.avail_in == in_before && state.block_state != ISAL_BLOCK_FINISH) {
        // No progress: a stream cut short when the input has ended, a stuck
        // one when input is still waiting.
        if (input_ended_ || state.avail_in > 0) return finish(b, false);
      }
    }
    // Whole bytes read past the end of the stream, in the bit buffer or
    // still waiting, mean the entry's data does not end with its stream.
    if (state.avail_in > 0 || state.read_in_length >= 8) return finish(b, false);
    if (!input_ended_ && zip_->fread(raw_.get(), in_, sizeof in_) != 0) return finish(b, false);
    return finish(b, total_ == e.size && state.crc == e.crc);
  }

  const zip_api *zip_ = load_zip();
  const isal_api *isal_ = load_isal();
  zip_ptr za_;
  std::vector<planned_entry> entries_;
  std::string paths_;  // the final paths, each ending in a NUL
  uint64_t entry_count_ = 0;

  std::size_t pos_ = 0;  // the plan position of the entry being decoded
  bool stopped_ = false;
  zip_file_ptr raw_;  // the entry being decoded, when one is
  uint64_t total_ = 0;
  uint32_t sum_ = 0;
  bool input_ended_ = false;
  inflate_state inflate_;  // 87 KB: the reader lives on the heap
  unsigned char in_[k_in_size];
};

}  // namespace

std::shared_ptr<block_source> open_zip_reader(const char *path, const char *version_dir, const char *prefix) {
  return open_reader<zip_reader>(path, version_dir, prefix);
}

}  // namespace zel
