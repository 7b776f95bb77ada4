// The hand-over between an archive reader and the one writer of an
// unpacking: entries in archive order, each announced by its header and
// followed by its checked data, in blocks that travel through a ring of
// k_block_count buffers. A reader fills them on a thread of its own (the
// decoder) while the writer, the calling thread, waits on the file system, so
// the two overlap; without a thread the writer runs the reader itself.
//
// Everything the decoder thread touches is owned from the heap and shared
// with the thread: the ring, its buffers and the reader. A caller whose
// frames are abandoned while the thread runs leaks them, and the thread
// never reaches into the caller's stack.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <utility>

#include "masked_thread.hpp"

namespace zel {

// 1 MiB in all, as many small slots rather than a few large ones: each
// small file takes a slot however short it is, and more slots let the
// decoder stay further ahead of the writer through a run of them (measured
// side by side: 32 x 32 KiB unpacks the Linux release 10-15 % and the ZIP
// release about 5-10 % faster than 8 x 128 KiB).
inline constexpr std::size_t k_block_size = 32 * 1024;
inline constexpr std::size_t k_block_count = 32;

enum class entry_kind : unsigned char {
  directory,
  file,
  symlink,
  refused,  // fails the installation without touching the file system
};

// One entry as a reader plans it, in the terms of the writer: what to make,
// where, with which mode and time. The reader alone knows the format; the
// writer alone touches the disk.
struct entry_header {
  entry_kind kind;
  // True: the archive's permission bits in mode (tar). False: the entry
  // carries none and the writer's rule for mode-less entries applies (ZIP).
  bool has_mode;
  bool has_mtime;
  uint32_t mode;
  timespec mtime;
  double percent;     // the progress report once the entry is unpacked
  char dest[2048];    // final path: version directory, "/", relative name
  char target[4096];  // a link's target, as the archive gives it
};

// A run of the reader's output. A block that begins an entry carries its
// header; a file's data follows in that block and the next ones, and the
// entry's last block says whether the entry checked out. A block that
// begins nothing and fails reports damage found after the last entry.
struct block {
  entry_header *header;  // the slot's own header storage
  unsigned char *data;   // room for k_block_size bytes
  std::size_t len;
  bool begins;
  bool last;
  bool ok;

  // No data, no entry begun, not the last of one.
  void clear() {
    len = 0;
    begins = false;
    last = false;
    ok = false;
  }
};

// A reader: an archive kind's entries and data, in archive order.
class block_source {
 public:
  virtual ~block_source() = default;
  // Fills b with the next block (len, begins, last, ok and, when it begins
  // an entry, *b.header). False once the entries have ended, or after a
  // block that failed.
  virtual bool next(block &b) = 0;
  // Starts again at the first entry; false when the archive cannot be read
  // again.
  virtual bool rewind() = 0;
  // Whether the last entry reports exactly 100 whatever its own share (the
  // reader cannot tell an entry's share until the archive ends).
  virtual bool last_reports_100() const = 0;
  // Makes a next() that waits for input (an archive still arriving) give up
  // at once; called, from another thread, when the ring is stopped.
  virtual void interrupt() {}
};

// A reader of type Reader, opened with Reader::open(args...); null when it
// cannot be opened or there is no memory for it.
template <class Reader, class... Args>
std::shared_ptr<block_source> open_reader(Args &&...args) {
  std::unique_ptr<Reader> reader(new (std::nothrow) Reader);
  if (!reader || !reader->open(std::forward<Args>(args)...)) return nullptr;
  return std::shared_ptr<block_source>(reader.release());
}

// The ring between one reader and the writer.
class block_ring : public std::enable_shared_from_this<block_ring> {
 public:
  // Null when there is no memory for the ring. blocks (2 to k_block_count)
  // is how many buffers it has.
  static std::shared_ptr<block_ring> create(std::shared_ptr<block_source> source,
                                            std::size_t blocks = k_block_count);
  ~block_ring();
  block_ring(const block_ring &) = delete;
  block_ring &operator=(const block_ring &) = delete;

  block_source &source() { return *source_; }

  // Starts the decoder's thread, with every signal blocked in it: signals
  // meant for the caller's process are left to the caller's threads. When
  // no thread can be started, take() runs the reader itself.
  void start();

  // The next block in order, or null once the reader has stopped. The block
  // stays the writer's until give_back().
  const block *take();
  void give_back();

  // Stops the decoder, wherever it is, and waits for its thread to end.
  // Afterwards the ring is empty and can run again (after the reader's
  // rewind()).
  void stop();

 private:
  block_ring(std::shared_ptr<block_source> source, std::size_t blocks);
  void produce();

  struct slot_storage {
    entry_header header;
    unsigned char data[k_block_size];
  };

  std::shared_ptr<block_source> source_;
  std::size_t blocks_;
  std::unique_ptr<slot_storage[]> storage_;
  block slots_[k_block_count] = {};
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable filled_;  // the writer waits here for a block
  std::condition_variable freed_;   // the decoder waits here for room
  std::size_t head_ = 0;            // the next block the writer takes
  std::size_t count_ = 0;           // blocks filled and not yet given back
  bool done_ = false;
  bool cancelled_ = false;
  bool writer_waiting_ = false;
  bool decoder_waiting_ = false;
};

}  // namespace zel
