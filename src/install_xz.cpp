// xz streams decoded by liblzma under a memory limit.
#include "install_xz.hpp"

#include <atomic>
#include <cstdio>
#include <ctime>
#include <new>

#include "install_libs.hpp"

namespace zel {

namespace {

std::atomic<uint64_t> s_decoded_bytes{0};
std::atomic<int64_t> s_decoded_ns{0};

int64_t thread_cpu_ns() {
  timespec t;
  if (clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t) != 0) return 0;
  return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

class xz_decoder final : public byte_decoder {
 public:
  ~xz_decoder() override { end(); }

  bool open(archive_input input) {
    if (!lzma_) return false;
    input_ = std::move(input);
    return reset();
  }

  bool rewind() override { return input_.rewind() && reset(); }

  ssize_t produce(const unsigned char **out) override {
    if (failed_) return -1;
    if (finished_) return 0;
    for (;;) {
      if (strm_.avail_in == 0 && !input_ended_ && !refill()) return fail();
      strm_.next_out = out_;
      strm_.avail_out = sizeof out_;
      // Only a decoder told that the input has ended can tell a stream that
      // ends there from one cut short.
      const std::size_t in_before = strm_.avail_in;
      const int64_t cpu_before = thread_cpu_ns();
      const lzma_ret rc = lzma_->code(&strm_, input_ended_ ? LZMA_FINISH : LZMA_RUN);
      s_decoded_ns += thread_cpu_ns() - cpu_before;
      s_decoded_bytes += in_before - strm_.avail_in;
      const std::size_t produced = sizeof out_ - strm_.avail_out;
      if (rc == LZMA_STREAM_END) {
        finished_ = true;
      } else if (rc == LZMA_MEMLIMIT_ERROR) {
        const uint64_t needed = lzma_->memusage(&strm_);
        std::snprintf(refusal_, sizeof refusal_,
                      "its xz stream needs %llu MiB of memory to decode, more than the %llu MiB allowed",
                      static_cast<unsigned long long>((needed + (1u << 20) - 1) >> 20),
                      static_cast<unsigned long long>(k_xz_memory_limit >> 20));
        return fail();
      } else if (rc != LZMA_OK) {
        // Damage, a failed check, an input cut short (LZMA_BUF_ERROR once
        // it has ended), or no memory.
        return fail();
      }
      if (produced > 0) {
        *out = out_;
        return static_cast<ssize_t>(produced);
      }
      if (finished_) return 0;
    }
  }

  void interrupt() override { input_.interrupt(); }

  double percent() const override { return input_.percent(strm_.avail_in); }

  const char *refusal() const override { return refusal_; }

 private:
  // A fresh decoder at the start of the input.
  bool reset() {
    end();
    strm_ = LZMA_STREAM_INIT;
    if (lzma_->stream_decoder(&strm_, k_xz_memory_limit, LZMA_CONCATENATED) != LZMA_OK) return false;
    started_ = true;
    input_ended_ = false;
    finished_ = false;
    failed_ = false;
    refusal_[0] = '\0';
    return true;
  }

  void end() {
    if (started_) lzma_->end(&strm_);
    started_ = false;
  }

  // Reads the next input once the last has been consumed; false on a read
  // error.
  bool refill() {
    const ssize_t n = input_.read(in_, sizeof in_);
    if (n < 0) return false;
    if (n == 0) {
      input_ended_ = true;
      return true;
    }
    strm_.next_in = in_;
    strm_.avail_in = static_cast<std::size_t>(n);
    return true;
  }

  ssize_t fail() {
    failed_ = true;
    return -1;
  }

  const lzma_api *lzma_ = load_lzma();
  archive_input input_;
  lzma_stream strm_ = LZMA_STREAM_INIT;
  bool started_ = false;  // strm_ holds a decoder to end
  bool input_ended_ = false;
  bool finished_ = false;
  bool failed_ = false;
  char refusal_[128] = "";
  // Smaller than the gzip decoder's: the dictionary leaves less room
  // within an installation's bound, and decoding costs the same in smaller
  // runs.
  unsigned char in_[64 * 1024];
  unsigned char out_[128 * 1024];
};

}  // namespace

xz_decode_tally xz_decoded() { return {s_decoded_bytes.load(), static_cast<double>(s_decoded_ns.load()) / 1e9}; }

std::unique_ptr<byte_decoder> open_xz_decoder(archive_input input) {
  std::unique_ptr<xz_decoder> decoder(new (std::nothrow) xz_decoder);
  if (!decoder || !decoder->open(std::move(input))) return nullptr;
  return decoder;
}

}  // namespace zel
