// gzip members inflated by ISA-L, loaded the first time an archive is read.
#include "install_gzip.hpp"

#include <new>

#include "install_libs.hpp"

namespace zel {

namespace {

// The uncompressed stream of a gzip input, member after member. Each
// member's trailer (CRC-32 and length) is checked by ISA-L as the member
// ends; the input must end exactly where a member does.
class gzip_decoder final : public byte_decoder {
 public:
  bool open(archive_input input) {
    if (!isal_) return false;
    input_ = std::move(input);
    reset();
    return true;
  }

  bool rewind() override {
    if (!input_.rewind()) return false;
    reset();
    return true;
  }

  ssize_t produce(const unsigned char **out) override {
    if (failed_) return -1;
    if (finished_) return 0;
    for (;;) {
      if (state_.block_state == ISAL_BLOCK_FINISH) {
        // A member has ended, its trailer checked: the input ends here, or
        // another member begins.
        if (state_.avail_in == 0 && !refill()) return fail();
        if (state_.avail_in == 0) {
          finished_ = true;
          return 0;
        }
        uint8_t *next_in = state_.next_in;
        const uint32_t avail_in = state_.avail_in;
        isal_->inflate_reset(&state_);
        state_.next_in = next_in;
        state_.avail_in = avail_in;
        state_.crc_flag = ISAL_GZIP;
      }
      if (state_.avail_in == 0 && !refill()) return fail();
      const uint32_t in_before = state_.avail_in;
      state_.next_out = out_;
      state_.avail_out = sizeof out_;
      const int rc = isal_->inflate(&state_);
      if (rc < 0 || rc == ISAL_NEED_DICT) return fail();
      const std::size_t produced = sizeof out_ - state_.avail_out;
      if (produced > 0) {
        *out = out_;
        return static_cast<ssize_t>(produced);
      }
      if (state_.block_state == ISAL_BLOCK_FINISH) continue;
      // No progress: a member cut short when the input has ended.
      if (state_.avail_in == in_before) return fail();
    }
  }

  void interrupt() override { input_.interrupt(); }

  double percent() const override { return input_.percent(state_.avail_in); }

 private:
  void reset() {
    isal_->inflate_init(&state_);
    state_.crc_flag = ISAL_GZIP;
    input_ended_ = false;
    finished_ = false;
    failed_ = false;
  }

  // Reads the next input when the last has been consumed; false on a read
  // error. At the end of the input nothing more arrives.
  bool refill() {
    if (input_ended_) return true;
    const ssize_t n = input_.read(in_, sizeof in_);
    if (n < 0) return false;
    if (n == 0) {
      input_ended_ = true;
      return true;
    }
    state_.next_in = in_;
    state_.avail_in = static_cast<uint32_t>(n);
    return true;
  }

  ssize_t fail() {
    failed_ = true;
    return -1;
  }

  const isal_api *isal_ = load_isal();
  archive_input input_;
  bool input_ended_ = false;
  bool finished_ = false;
  bool failed_ = false;
  inflate_state state_;
  unsigned char in_[128 * 1024];
  unsigned char out_[256 * 1024];
};

}  // namespace

std::unique_ptr<byte_decoder> open_gzip_decoder(archive_input input) {
  std::unique_ptr<gzip_decoder> decoder(new (std::nothrow) gzip_decoder);
  if (!decoder || !decoder->open(std::move(input))) return nullptr;
  return decoder;
}

}  // namespace zel
