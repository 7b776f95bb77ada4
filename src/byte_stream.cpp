// The bounded stream between a download and an archive's decoder, and the
// input a decoder reads: that stream or the archive's file.
#include "byte_stream.hpp"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <new>
#include <sys/stat.h>
#include <unistd.h>

#include "fs.hpp"

namespace zel {

// ---- The byte stream -------------------------------------------------------

namespace {
// The reader is woken once this much has arrived (or the body has ended),
// not for every block libcurl hands over; the download, once it found the
// buffer full, once half of it is free again.
constexpr std::size_t k_wake_reader = 128 * 1024;
}  // namespace

std::shared_ptr<byte_stream> byte_stream::create(std::size_t capacity) {
  std::shared_ptr<byte_stream> stream(new (std::nothrow) byte_stream(capacity));
  if (!stream) return nullptr;
  stream->buf_.reset(new (std::nothrow) unsigned char[capacity]);
  if (!stream->buf_) return nullptr;
  return stream;
}

void byte_stream::narrow() {
  std::lock_guard lock(mutex_);
  limit_ = std::min(limit_, k_capacity);
  shrink_to_limit();
}

void byte_stream::shrink_to_limit() {
  if (size_ <= limit_ || count_ > limit_) return;
  std::unique_ptr<unsigned char[]> smaller(new (std::nothrow) unsigned char[limit_]);
  if (!smaller) return;
  // The held bytes, which may wrap at the old buffer's end, from the start.
  const std::size_t first = std::min(count_, size_ - head_);
  std::memcpy(smaller.get(), buf_.get() + head_, first);
  std::memcpy(smaller.get() + first, buf_.get(), count_ - first);
  buf_ = std::move(smaller);
  size_ = limit_;
  head_ = 0;
}

void byte_stream::push(const void *data, std::size_t len) {
  const auto *p = static_cast<const unsigned char *>(data);
  std::unique_lock lock(mutex_);
  received_.store(received_.load() + len);
  while (len > 0 && !closed_ && !cancelled_ && !spilled_) {
    if (count_ >= limit_) {
      writer_waiting_ = true;
      const auto start = std::chrono::steady_clock::now();
      writable_.wait(lock, [this] { return count_ <= limit_ / 2 || closed_ || cancelled_ || spilled_; });
      waited_ns_ += std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start)
                        .count();
      writer_waiting_ = false;
      shrink_to_limit();
      continue;
    }
    // Into the free run that follows the held bytes, wrapping at the end.
    const std::size_t tail = (head_ + count_) % size_;
    const std::size_t n = std::min({len, limit_ - count_, size_ - tail});
    std::memcpy(buf_.get() + tail, p, n);
    count_ += n;
    held_total_ += n;
    p += n;
    len -= n;
    if (reader_waiting_ && count_ >= k_wake_reader) readable_.notify_one();
  }
}

void byte_stream::spill() {
  std::lock_guard lock(mutex_);
  spilled_ = true;
  writable_.notify_one();
}

void byte_stream::resume_from(unique_fd file) {
  // The file goes on where the buffer's bytes end.
  std::lock_guard lock(mutex_);
  if (file && lseek(file.get(), static_cast<off_t>(held_total_), SEEK_SET) >= 0) file_ = std::move(file);
  resumed_ = true;
  file_ready_.notify_one();
  readable_.notify_one();
}

bool byte_stream::await_file() {
  std::unique_lock lock(mutex_);
  file_ready_.wait(lock, [this] { return resumed_ || cancelled_; });
  return !cancelled_;
}

void byte_stream::finish() {
  std::lock_guard lock(mutex_);
  finished_ = true;
  readable_.notify_one();
}

void byte_stream::cancel() {
  std::lock_guard lock(mutex_);
  cancelled_ = true;
  readable_.notify_one();
  writable_.notify_one();
  file_ready_.notify_one();
}

void byte_stream::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  writable_.notify_one();
}

ssize_t byte_stream::read(void *buf, std::size_t len) {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (cancelled_) return -1;
    // Once spilled, nothing more comes into the buffer: what it holds is
    // read at once.
    if (count_ >= std::min(len, k_wake_reader) || (count_ > 0 && (finished_ || spilled_))) break;
    if (spilled_ && resumed_) {
      // The rest is in the file, which only this reader reads.
      const int fd = file_.get();
      lock.unlock();
      return fd < 0 ? -1 : read_retry(fd, buf, len);
    }
    if (finished_ && !spilled_) return 0;
    reader_waiting_ = true;
    readable_.wait(lock);
    reader_waiting_ = false;
  }
  const std::size_t n = std::min({len, count_, size_ - head_});
  std::memcpy(buf, buf_.get() + head_, n);
  head_ = (head_ + n) % size_;
  count_ -= n;
  shrink_to_limit();
  if (writer_waiting_ && count_ <= limit_ / 2) writable_.notify_one();
  return static_cast<ssize_t>(n);
}

// ---- The input of a decoder ------------------------------------------------

bool archive_input::open(const char *path) {
  fd_.reset(open_regular(path));
  struct stat st;
  if (!fd_ || fstat(fd_.get(), &st) != 0) return false;
  size_ = st.st_size > 0 ? static_cast<uint64_t>(st.st_size) : 0;
  return true;
}

void archive_input::open(std::shared_ptr<byte_stream> stream) { stream_ = std::move(stream); }

ssize_t archive_input::read(void *buf, std::size_t len) {
  const ssize_t n = stream_ ? stream_->read(buf, len) : read_retry(fd_.get(), buf, len);
  if (n > 0) read_ += static_cast<uint64_t>(n);
  return n;
}

// An arriving archive's length is announced before its first byte.
uint64_t archive_input::size() const { return stream_ ? stream_->length() : size_; }

double archive_input::percent(uint64_t unconsumed) const {
  const uint64_t total = size();
  if (total == 0) return 100.0;
  const uint64_t consumed = read_ - std::min(read_, unconsumed);
  return std::min(100.0, static_cast<double>(consumed) / static_cast<double>(total) * 100.0);
}

bool archive_input::rewind() {
  if (stream_ || lseek(fd_.get(), 0, SEEK_SET) != 0) return false;
  read_ = 0;
  return true;
}

void archive_input::interrupt() {
  if (stream_) stream_->cancel();
}

}  // namespace zel
