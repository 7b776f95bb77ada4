// The closer threads of an unpacking: whole small files and the closes of
// large ones, in batches, beside the writer.
#include "install_closers.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <fcntl.h>
#include <mutex>
#include <set>
#include <sys/statvfs.h>
#include <unistd.h>

#include "fs.hpp"
#include "masked_thread.hpp"
#include "raii.hpp"
#include "testing.hpp"

namespace zel {

namespace {
std::atomic<uint64_t> s_unpacked_bytes{0};
}  // namespace

void count_unpacked(std::size_t len) noexcept { s_unpacked_bytes.fetch_add(len, std::memory_order_relaxed); }

unsigned long long testing::unpacked_bytes() { return s_unpacked_bytes.load(std::memory_order_relaxed); }

// Once this many bytes have been sent to the disk since the last flush, the
// flusher thread syncs the file system: on a disk with a volatile cache (a
// virtual machine's, say) the final sync otherwise finds the whole tree
// still in that cache, and waits for all of it at once.
constexpr off_t k_flush_stretch = 16 << 20;

// What a small file made whole counts toward the next flush beside its
// data: its block, inode and directory entry are written by that sync too,
// and a release of small files alone would otherwise be flushed only at
// its end (measured side by side: the ZIP release, 2,153 small files of 9.4
// MB, installs 7 % faster than with their data alone counted).
constexpr off_t k_small_file_weight = 16 << 10;

// Closer threads. Creating a file costs the kernel far more than writing a
// small one, and files in different directories are made side by side, so a
// release of thousands of small files unpacks faster with a few.
constexpr int k_closer_threads = 3;

// Whole files waiting for a closer: at most this many, holding at most this
// much data (each a copy of its block), so that memory stays bounded.
constexpr std::size_t k_queued_files = 256;
constexpr std::size_t k_queued_bytes = 512 * 1024;

// Files are made side by side while the file system has this much room,
// and this many inodes, to spare; it is looked at again after every stretch
// of this much data or this many files. What the closers may hold (see
// below) is far less than the difference.
constexpr uint64_t k_spare_bytes = 32 << 20;
constexpr uint64_t k_spare_inodes = 4096;
constexpr uint64_t k_room_check_bytes = 4 << 20;
constexpr uint64_t k_room_check_files = 256;

// The writer hands work over in batches of up to this many items or bytes,
// and a closer takes up to k_take files at a time: waking a sleeping thread
// costs more than making a small file, so neither side does it per file.
constexpr std::size_t k_batch_items = 16;
constexpr std::size_t k_batch_bytes = 256 * 1024;
constexpr std::size_t k_take = 4;

// What the closer and flusher threads share with the writer, owned from the
// heap so that no thread ever reaches into the writer's frame.
struct closer_pool::shared {
  std::mutex mutex;
  std::condition_variable wake;  // closers wait for work
  std::condition_variable room;  // the writer waits for room, or for the files to be done
  int idle = 0;                  // closers asleep on wake
  bool writer_waits = false;     // the writer sleeps on room
  bool done = false;             // no more work comes
  bool sync = false;             // start writeback, and flush on the way
  unique_fd base;                // the closers' own descriptor of the base
  // Requests about files the writer wrote, in the order they were made;
  // one closer at a time takes them all, so they are carried out in order.
  std::vector<closer_request> requests;
  bool requests_taken = false;
  bool close_failed = false;
  // Whole files, in archive order, and the numbers of those not done yet.
  std::deque<small_file> files;
  std::size_t queued_bytes = 0;
  std::set<uint64_t> pending;
  std::atomic<bool> failed{false};
  uint64_t failed_seq = UINT64_MAX;
  std::string failed_dest;
  // The flusher's side.
  std::condition_variable flush_wake;
  off_t unflushed = 0;     // bytes sent to the disk since the last flush began
  bool flush_due = false;  // unflushed reached k_flush_stretch
};

// Makes a whole file below base; false when any step fails but setting its
// mode or time, which fail nothing, as for the files the writer makes. Its
// writeback is left to the flusher's next sync, which sends many small files
// to the disk at once (measured side by side: 5 % faster than starting each
// one's writeback as it is closed).
bool closer_pool::make_file(int base, const small_file &f) {
  unique_fd fd(openat(base, f.rel.c_str(), f.flags, f.mode));
  if (!fd) return false;
  if (f.len > 0 && !write_all(fd.get(), f.data.get(), f.len)) return false;
  count_unpacked(f.len);
  if (f.change_mode) fchmod(fd.get(), 0755);
  if (f.has_mtime) {
    const timespec times[2] = {f.mtime, f.mtime};
    futimens(fd.get(), times);
  }
  return ::close(fd.release()) == 0;
}

closer_pool::closer_pool() : state_(std::make_shared<shared>()) {}

void closer_pool::start(int base, bool sync) {
  state_->sync = sync;
  state_->base.reset(fcntl(base, F_DUPFD_CLOEXEC, 0));
  if (!state_->base) return;
  try {
    threads_.reserve(k_closer_threads);
    files_.reserve(k_batch_items);
    requests_.reserve(k_batch_items);
  } catch (...) {
    return;
  }
  for (int i = 0; i < k_closer_threads; ++i) {
    std::thread t;
    if (!start_masked_thread(t, [state = state_] { close_files(*state); })) break;
    threads_.push_back(std::move(t));
  }
  if (sync && running()) start_masked_thread(flusher_, [state = state_] { flush(*state); });
}

void closer_pool::close_files(shared &state) {
  std::vector<closer_request> requests;
  std::vector<small_file> files;
  std::unique_lock lock(state.mutex);
  for (;;) {
    off_t bytes = 0;
    if (!state.requests.empty() && !state.requests_taken) {
      state.requests_taken = true;
      requests.swap(state.requests);
      lock.unlock();
      bool ok = true;
      for (const closer_request &r : requests) {
        if (state.sync) sync_file_range(r.fd, r.offset, r.len, SYNC_FILE_RANGE_WRITE);
        bytes += r.bytes;
        if (r.close) ok = ::close(r.fd) == 0 && ok;
      }
      requests.clear();
      lock.lock();
      state.requests_taken = false;
      if (!ok) state.close_failed = true;
    } else if (!state.files.empty()) {
      // A few at a time, leaving the rest to the other closers.
      const std::size_t n = std::min(k_take, state.files.size());
      for (std::size_t i = 0; i < n; ++i) {
        files.push_back(std::move(state.files.front()));
        state.files.pop_front();
        state.queued_bytes -= files.back().len;
      }
      lock.unlock();
      bool ok[k_take];
      for (std::size_t i = 0; i < n; ++i) {
        ok[i] = make_file(state.base.get(), files[i]);
        files[i].data.reset();
      }
      lock.lock();
      for (std::size_t i = 0; i < n; ++i) {
        file_done(state, files[i], ok[i]);
        bytes += static_cast<off_t>(files[i].len) + k_small_file_weight;
      }
      files.clear();
      if (state.writer_waits) state.room.notify_one();
    } else if (state.done) {
      break;
    } else {
      ++state.idle;
      state.wake.wait(lock);
      --state.idle;
      continue;
    }
    if (!state.sync) continue;
    state.unflushed += bytes;
    if (state.unflushed >= k_flush_stretch && !state.flush_due) {
      state.flush_due = true;
      state.flush_wake.notify_one();
    }
  }
}

void closer_pool::flush(shared &state) {
  std::unique_lock lock(state.mutex);
  for (;;) {
    state.flush_wake.wait(lock, [&] { return state.flush_due || state.done; });
    if (state.done) break;
    state.flush_due = false;
    state.unflushed = 0;
    lock.unlock();
    syncfs(state.base.get());
    lock.lock();
  }
}

// Moves the batch to the closers, waiting while too much is queued, and
// wakes as many as it gives work to. False when there was no memory to move
// all of it: what stayed goes with the next batch.
bool closer_pool::push() {
  if (files_.empty() && requests_.empty()) return true;
  std::unique_lock lock(state_->mutex);
  const auto has_room = [&] {
    return state_->files.empty() ||
           (state_->files.size() + files_.size() <= k_queued_files && state_->queued_bytes + batch_bytes_ <= k_queued_bytes);
  };
  if (!files_.empty() && !has_room()) {
    state_->writer_waits = true;
    state_->room.wait(lock, has_room);
    state_->writer_waits = false;
  }
  // Each file counts as pending exactly while the closers have it.
  bool all = true;
  std::size_t work = 0;
  std::size_t moved = 0;
  try {
    if (!requests_.empty()) {
      state_->requests.reserve(state_->requests.size() + requests_.size());
      state_->requests.insert(state_->requests.end(), requests_.begin(), requests_.end());
      requests_.clear();
      ++work;
    }
    for (; moved < files_.size(); ++moved) {
      small_file &f = files_[moved];
      state_->pending.insert(f.seq);
      try {
        state_->files.push_back(std::move(f));
      } catch (...) {
        state_->pending.erase(f.seq);
        throw;
      }
      state_->queued_bytes += state_->files.back().len;
    }
  } catch (...) {
    all = false;
  }
  files_.erase(files_.begin(), files_.begin() + static_cast<std::ptrdiff_t>(moved));
  batch_bytes_ = 0;
  for (const small_file &f : files_) batch_bytes_ += f.len;
  work += moved;
  for (std::size_t woken = 0; woken < static_cast<std::size_t>(state_->idle) && woken * k_take < work; ++woken) {
    state_->wake.notify_one();
  }
  return all;
}

// A whole file is done, made or not; under the state's lock.
void closer_pool::file_done(shared &state, small_file &f, bool ok) {
  state.pending.erase(f.seq);
  if (!ok && f.seq < state.failed_seq) {
    state.failed_seq = f.seq;
    state.failed_dest.swap(f.dest);
    state.failed.store(true, std::memory_order_relaxed);
  }
}

bool closer_pool::request(const closer_request &r) {
  try {
    requests_.push_back(r);
  } catch (...) {
    return false;
  }
  // A large file's data goes to the disk at once; small ones wait for
  // company.
  if (r.bytes >= k_writeback_stretch / 4 || requests_.size() + files_.size() >= k_batch_items) push();
  return true;
}

bool closer_pool::take(small_file &&file) {
  if (!running()) return false;
  const std::size_t len = file.len;
  try {
    files_.push_back(std::move(file));
  } catch (...) {
    return false;
  }
  batch_bytes_ += len;
  if (files_.size() + requests_.size() >= k_batch_items || batch_bytes_ >= k_batch_bytes) push();
  return true;
}

void closer_pool::drain() {
  if (!running()) return;
  if (!push()) {
    // No memory to hand the rest over: they are made here.
    for (small_file &f : files_) {
      const bool ok = make_file(state_->base.get(), f);
      std::lock_guard lock(state_->mutex);
      file_done(*state_, f, ok);
    }
    files_.clear();
    batch_bytes_ = 0;
  }
  std::unique_lock lock(state_->mutex);
  state_->writer_waits = true;
  state_->room.wait(lock, [&] { return state_->pending.empty(); });
  state_->writer_waits = false;
}

// Whether whole files may still be handed over: only while the file system
// has room to spare. The room is looked at again after far less data, and
// far fewer files, than it must have to spare: more than what the closers
// may still be making.
bool closer_pool::side_by_side(std::size_t bytes) {
  if (!running() || tight_) return false;
  unchecked_bytes_ += bytes;
  ++unchecked_files_;
  if (room_checked_ && unchecked_bytes_ < k_room_check_bytes && unchecked_files_ < k_room_check_files) return true;
  struct statvfs st;
  const bool roomy = fstatvfs(state_->base.get(), &st) == 0 &&
                     static_cast<uint64_t>(st.f_bavail) * st.f_frsize >= k_spare_bytes &&
                     (st.f_files == 0 || st.f_favail >= k_spare_inodes);
  room_checked_ = true;
  unchecked_bytes_ = 0;
  unchecked_files_ = 0;
  if (!roomy) {
    tight_ = true;
    drain();
  }
  return roomy;
}

uint64_t closer_pool::first_pending() const {
  uint64_t first = files_.empty() ? UINT64_MAX : files_.front().seq;
  if (!running()) return first;
  std::lock_guard lock(state_->mutex);
  if (!state_->pending.empty()) first = std::min(first, *state_->pending.begin());
  return std::min(first, state_->failed_seq);
}

bool closer_pool::failed() const { return state_->failed.load(std::memory_order_relaxed); }

uint64_t closer_pool::first_failed(std::string *dest) const {
  std::lock_guard lock(state_->mutex);
  if (dest) *dest = state_->failed_dest;
  return state_->failed_seq;
}

void closer_pool::start_writeback(int fd, off_t offset, off_t len) {
  if (running() && state_->sync) request({fd, offset, len, len, false});
}

bool closer_pool::close(int fd, off_t started, off_t size) {
  if (running() && request({fd, started, 0, size - started, true})) return true;
  // Without the threads, or without memory for the request. A request still
  // waiting that names fd only starts the writeback of whatever file then
  // has that number, which changes nothing but when its data is written.
  return ::close(fd) == 0;
}

bool closer_pool::finish() {
  if (running()) {
    // Whole files not handed over yet are not made: the unpacking ended
    // without them (it drains what it needs). The requests are carried out:
    // they own descriptors.
    files_.clear();
    {
      std::lock_guard lock(state_->mutex);
      state_->requests.insert(state_->requests.end(), requests_.begin(), requests_.end());
      state_->done = true;
    }
    requests_.clear();
    state_->wake.notify_all();
    state_->flush_wake.notify_one();
    for (std::thread &t : threads_) t.join();
    threads_.clear();
    if (flusher_.joinable()) flusher_.join();
  }
  return !state_->close_failed;
}

}  // namespace zel
