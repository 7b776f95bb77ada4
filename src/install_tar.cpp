// tar archives read by libarchive through a read callback from their
// decoder's output, one entry after the other.
#include "install_tar.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "core.hpp"
#include "install_entry.hpp"
#include "install_gzip.hpp"
#include "install_libs.hpp"
#include "install_xz.hpp"
#include "raii.hpp"

namespace zel {

namespace {

// libarchive's results that deliver what was asked; ARCHIVE_RETRY (a damaged
// header) ranks above ARCHIVE_WARN but delivers nothing.
bool delivered(int rc) { return rc == ARCHIVE_OK || rc == ARCHIVE_WARN; }

class tar_reader final : public block_source {
 public:
  bool open(std::unique_ptr<byte_decoder> input, const char *version_dir, const char *prefix,
            open_failure *failure) {
    if (!la_ || !input) return false;
    input_ = std::move(input);
    version_dir_ = version_dir;
    prefix_ = prefix;
    if (start()) return true;
    if (failure) std::snprintf(failure->why, sizeof failure->why, "%s", input_->refusal());
    return false;
  }

  bool next(block &b) override {
    if (stopped_) return false;
    b.clear();
    if (!in_file_) {
      for (;;) {
        if (!have_header_) {
          const int rc = header_eof_ ? ARCHIVE_EOF : read_header();
          if (rc == ARCHIVE_EOF) {
            stopped_ = true;
            if (!header_eof_ && !drain()) return fail_after_last(b);
            return false;
          }
          if (!delivered(rc)) return fail_after_last(b);
        }
        have_header_ = false;
        if (plan(*b.header)) break;
      }
      b.begins = true;
      if (b.header->kind != entry_kind::file) {
        b.last = true;
        b.ok = true;
        return true;
      }
      in_file_ = true;
      data_ended_ = false;
      data_left_ = 0;
      written_ = 0;
    }
    return fill(b);
  }

  bool rewind() override {
    archive_.reset();
    stopped_ = false;
    in_file_ = false;
    return input_->rewind() && start();
  }

  bool last_reports_100() const override { return true; }

  void interrupt() override { input_->interrupt(); }

 private:
  static la_ssize_t read_callback(archive *a, void *client, const void **buf) {
    auto *self = static_cast<tar_reader *>(client);
    const unsigned char *out = nullptr;
    const ssize_t n = self->input_->produce(&out);
    if (n < 0) {
      self->la_->set_error(a, EINVAL, "damaged compressed stream");
      return ARCHIVE_FATAL;
    }
    *buf = out;
    return n;
  }

  // Opens the tar reader on the stream and reads the first header. An
  // archive without entries is read to its end here, so that damage after
  // its end is an open failure too.
  bool start() {
    archive_.reset(la_->read_new());
    if (!archive_ || la_->read_support_format_tar(archive_.get()) != ARCHIVE_OK) return false;
    if (la_->read_open(archive_.get(), this, nullptr, read_callback, nullptr) != ARCHIVE_OK) return false;
    const int rc = read_header();
    if (rc == ARCHIVE_EOF) {
      header_eof_ = true;
      have_header_ = false;
      return drain();
    }
    header_eof_ = false;
    have_header_ = true;
    return delivered(rc);
  }

  int read_header() {
    const int rc = la_->read_next_header(archive_.get(), &entry_);
    percent_ = input_->percent();
    return rc;
  }

  // Decodes the rest of the input, discarding it; false for damage.
  bool drain() {
    const unsigned char *out;
    ssize_t n;
    while ((n = input_->produce(&out)) > 0) {
    }
    return n == 0;
  }

  bool fail_after_last(block &b) {
    stopped_ = true;
    b.last = true;
    return true;
  }

  // The header of the entry just read; false when its name maps to nothing.
  bool plan(entry_header &h) {
    const char *name = la_->entry_pathname(entry_);
    if (!name) name = la_->entry_pathname_utf8(entry_);
    h.has_mode = true;
    h.mode = static_cast<uint32_t>(la_->entry_perm(entry_)) & 0777;
    h.has_mtime = la_->entry_mtime_is_set(entry_) != 0;
    h.mtime = {la_->entry_mtime(entry_), la_->entry_mtime_nsec(entry_)};
    h.percent = percent_;
    h.target[0] = '\0';
    if (!name) {
      // A name that cannot be read fails as the version directory's.
      h.kind = entry_kind::refused;
      std::snprintf(h.dest, sizeof h.dest, "%s", version_dir_.c_str());
      return true;
    }
    bool dotdot = false;
    if (!map_entry_name(name, version_dir_.c_str(), version_dir_.size(), prefix_.c_str(), prefix_.size(), h.dest,
                        &dotdot)) {
      return false;
    }
    h.kind = entry_kind::refused;
    if (dotdot || la_->entry_hardlink(entry_)) return true;
    switch (la_->entry_filetype(entry_)) {
      case AE_IFDIR:
        h.kind = entry_kind::directory;
        break;
      case AE_IFREG:
        // Holes would be written out as zeros, as large as the header says.
        if (la_->entry_sparse_count(entry_) == 0) h.kind = entry_kind::file;
        break;
      case AE_IFLNK: {
        const char *target = la_->entry_symlink(entry_);
        if (!target) target = la_->entry_symlink_utf8(entry_);
        if (target && std::strlen(target) < sizeof h.target) {
          std::snprintf(h.target, sizeof h.target, "%s", target);
          h.kind = entry_kind::symlink;
        }
        break;
      }
      default:
        break;
    }
    return true;
  }

  bool finish(block &b, bool ok) {
    b.last = true;
    b.ok = ok;
    in_file_ = false;
    if (!ok) stopped_ = true;
    return true;
  }

  // The file entry's data, in order and without gaps.
  bool fill(block &b) {
    while (b.len < k_block_size) {
      if (data_left_ > 0) {
        const std::size_t n = std::min(data_left_, k_block_size - b.len);
        std::memcpy(b.data + b.len, data_, n);
        data_ += n;
        data_left_ -= n;
        b.len += n;
        continue;
      }
      if (data_ended_) return finish(b, true);
      const void *buf = nullptr;
      std::size_t len = 0;
      la_int64_t offset = 0;
      const int rc = la_->read_data_block(archive_.get(), &buf, &len, &offset);
      if (rc == ARCHIVE_EOF) {
        data_ended_ = true;
        continue;
      }
      if (!delivered(rc) || offset < 0 || static_cast<uint64_t>(offset) != written_) return finish(b, false);
      data_ = static_cast<const unsigned char *>(buf);
      data_left_ = len;
      written_ += len;
    }
    return true;
  }

  const archive_api *la_ = load_archive();
  std::string version_dir_;
  std::string prefix_;
  std::unique_ptr<byte_decoder> input_;
  archive_read_ptr archive_;
  archive_entry *entry_ = nullptr;
  double percent_ = 0.0;     // the input's progress when entry_ was read
  bool have_header_ = false;  // entry_ read and not yet planned
  bool header_eof_ = false;   // the last header has been read
  bool stopped_ = false;
  bool in_file_ = false;
  bool data_ended_ = false;
  const unsigned char *data_ = nullptr;
  std::size_t data_left_ = 0;
  uint64_t written_ = 0;  // bytes of the file entry handed on so far
};

}  // namespace

namespace {

std::unique_ptr<byte_decoder> open_decoder(tar_compression compression, archive_input input) {
  return compression == tar_compression::xz ? open_xz_decoder(std::move(input)) : open_gzip_decoder(std::move(input));
}

}  // namespace

std::shared_ptr<block_source> open_tar_reader(const char *path, tar_compression compression, const char *version_dir,
                                              const char *prefix, open_failure *failure) {
  archive_input input;
  if (!input.open(path)) return nullptr;
  return open_reader<tar_reader>(open_decoder(compression, std::move(input)), version_dir, prefix, failure);
}

std::shared_ptr<block_source> open_tar_stream_reader(std::shared_ptr<byte_stream> stream, tar_compression compression,
                                                     const char *version_dir, const char *prefix,
                                                     open_failure *failure) {
  archive_input input;
  input.open(std::move(stream));
  return open_reader<tar_reader>(open_decoder(compression, std::move(input)), version_dir, prefix, failure);
}

void record_open_failure(const char *archive, const open_failure &failure) {
  if (failure.why[0]) {
    set_error("Failed to open archive: %s (%s)", archive, failure.why);
  } else {
    set_error("Failed to open archive: %s", archive);
  }
}

}  // namespace zel
