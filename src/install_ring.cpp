// The block ring between an archive reader on the decoder thread and the
// writer on the calling thread.
#include "install_ring.hpp"

#include <algorithm>
#include <new>

namespace zel {

std::shared_ptr<block_ring> block_ring::create(std::shared_ptr<block_source> source, std::size_t blocks) {
  std::unique_ptr<block_ring> ring(new (std::nothrow) block_ring(std::move(source), blocks));
  if (!ring || !ring->storage_) return nullptr;
  return std::shared_ptr<block_ring>(ring.release());
}

block_ring::block_ring(std::shared_ptr<block_source> source, std::size_t blocks)
    : source_(std::move(source)),
      blocks_(std::clamp<std::size_t>(blocks, 2, k_block_count)),
      storage_(new (std::nothrow) slot_storage[blocks_]) {
  if (!storage_) return;
  for (std::size_t i = 0; i < blocks_; ++i) {
    slots_[i].header = &storage_[i].header;
    slots_[i].data = storage_[i].data;
  }
}

block_ring::~block_ring() {
  if (!thread_.joinable()) return;
  // The decoder thread holds the last reference only when the writer left
  // without stopping it; it cannot wait for itself.
  if (thread_.get_id() == std::this_thread::get_id()) {
    thread_.detach();
  } else {
    stop();
  }
}

void block_ring::start() {
  // Without a thread the reader is run on the writer's thread instead.
  start_masked_thread(thread_, [self = shared_from_this()] { self->produce(); });
}

const block *block_ring::take() {
  if (!thread_.joinable()) {
    if (done_ || !source_->next(slots_[0])) {
      done_ = true;
      return nullptr;
    }
    return &slots_[0];
  }
  std::unique_lock lock(mutex_);
  while (count_ == 0 && !done_) {
    writer_waiting_ = true;
    filled_.wait(lock);
    writer_waiting_ = false;
  }
  return count_ == 0 ? nullptr : &slots_[head_];
}

void block_ring::give_back() {
  if (!thread_.joinable()) return;
  std::lock_guard lock(mutex_);
  head_ = (head_ + 1) % blocks_;
  --count_;
  // The decoder, once it found the ring full, sleeps until half of it is
  // free again, rather than waking for every single block.
  if (decoder_waiting_ && count_ <= blocks_ / 2) freed_.notify_one();
}

void block_ring::stop() {
  if (thread_.joinable()) {
    {
      std::lock_guard lock(mutex_);
      cancelled_ = true;
    }
    freed_.notify_one();
    source_->interrupt();
    thread_.join();
  }
  head_ = 0;
  count_ = 0;
  done_ = false;
  cancelled_ = false;
}

void block_ring::produce() {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (count_ == blocks_) {
      decoder_waiting_ = true;
      while (count_ > blocks_ / 2 && !cancelled_) freed_.wait(lock);
      decoder_waiting_ = false;
    }
    if (cancelled_) break;
    block &slot = slots_[(head_ + count_) % blocks_];
    lock.unlock();
    const bool more = source_->next(slot);
    lock.lock();
    if (!more) break;
    ++count_;
    if (writer_waiting_) filled_.notify_one();
  }
  done_ = true;
  if (writer_waiting_) filled_.notify_one();
}

}  // namespace zel
