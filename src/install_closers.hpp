// The closers of an unpacking: a small pool of threads that finish files off
// the writer's thread. A file that fits in one block is handed over whole
// (a closer creates it, writes it, sets its mode and time and closes it); a
// larger one, written by the writer, is handed over for its close. Work goes
// over in batches, so that neither side wakes the other for every file, and
// what the closers hold at once is bounded in files and bytes.
//
// The pool decides nothing about names: the writer keeps to itself what a
// name is, and drains the pool before it touches a name that a closer may
// still be creating. The pool reports which whole files are not done yet and
// the first one that failed, by entry number, so that the writer can report
// progress and failures in archive order.
//
// Whole files are made side by side only while the file system has room to
// spare: on one that is nearly full, the entry that fills it must be the one
// that fails, as when the entries are made one by one.
//
// When the library's durability is on, the closers also start the writeback
// (sync_file_range) of each large file, stretch by stretch as it is written
// and the rest as it is closed, so the disk is busy while the writer goes
// on; a flusher thread syncs the file system after every stretch of data,
// small files included, so that a disk with a volatile cache empties it as
// the tree grows; the caller then makes the tree durable with one last
// syncfs.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace zel {

// Counts len bytes of file data that an unpacking has written, for
// testing::unpacked_bytes().
void count_unpacked(std::size_t len) noexcept;

// A file that fits in one block, handed to the closers whole: made at rel
// below the base with flags and mode, given exactly 0755 afterwards when
// change_mode is set, and the entry's time when it has one.
struct small_file {
  uint64_t seq;      // the entry's number in the archive
  std::string rel;   // as opened below the base
  std::string dest;  // the entry's final path, for a failure
  std::unique_ptr<unsigned char[]> data;
  std::size_t len = 0;
  int flags = 0;
  mode_t mode = 0;
  bool change_mode = false;
  bool has_mtime = false;
  timespec mtime{};
};

// The pool of closer threads; without a thread of its own, it closes files
// on the caller's and takes no whole files.
class closer_pool {
 public:
  // The writer asks for the writeback of a large file in stretches of this
  // many bytes as it writes it, so that the disk works while the rest of it
  // arrives.
  static constexpr off_t k_writeback_stretch = 4 << 20;

  closer_pool();
  ~closer_pool() { finish(); }
  closer_pool(const closer_pool &) = delete;
  closer_pool &operator=(const closer_pool &) = delete;

  // Starts the threads; base is the directory the files are made below
  // (the closers use a duplicate of it), sync whether writeback is started
  // and the file system synced on the way.
  void start(int base, bool sync);
  bool running() const { return !threads_.empty(); }

  // Whether whole files may still be handed over, for an entry about to
  // take bytes of data (0 for a directory or a link): only while the file
  // system has room to spare, looked at again after every stretch of data
  // or files far smaller than that room. Once it has none, the pool
  // finishes the whole files it holds, as drain() does, and takes no more.
  bool side_by_side(std::size_t bytes);

  // Hands a whole file over; false, with nothing taken, when there is no
  // memory for it. The closers get it with the next batch, which may wait
  // while too much is queued; a batch that cannot be handed over waits for
  // the next one, or is made on the writer's thread when it must be done.
  bool take(small_file &&file);
  // Starts the writeback of len bytes at offset of fd, which stays open.
  void start_writeback(int fd, off_t offset, off_t len);
  // Takes fd, of size bytes, over: the writeback of everything from
  // started on begins, and fd is closed. False when fd was closed here and
  // that failed.
  bool close(int fd, off_t started, off_t size);

  // Waits until every file handed over whole is done.
  void drain();
  // The number of the first entry handed over whole that is not done yet,
  // or failed (UINT64_MAX when none).
  uint64_t first_pending() const;
  // Whether a file handed over whole failed; the first one's number and
  // final path.
  bool failed() const;
  uint64_t first_failed(std::string *dest) const;

  // Waits until every file handed over is closed and ends the threads;
  // false when a close failed. Whole files not handed over to a thread yet
  // are not made.
  bool finish();

 private:
  struct shared;
  // A request about a file the writer wrote: start the writeback of len
  // bytes at offset of fd (len 0: to the file's end), and close fd when
  // close is set; bytes is how much data that sends to the disk.
  struct closer_request {
    int fd;
    off_t offset;
    off_t len;
    off_t bytes;
    bool close;
  };

  bool request(const closer_request &r);
  bool push();
  static void close_files(shared &state);
  static void file_done(shared &state, small_file &f, bool ok);
  static bool make_file(int base, const small_file &f);
  static void flush(shared &state);

  std::shared_ptr<shared> state_;
  std::vector<std::thread> threads_;  // finish files and close them
  std::thread flusher_;               // syncs the file system every stretch of data
  // The batch being gathered, on the writer's side.
  std::vector<small_file> files_;
  std::vector<closer_request> requests_;
  std::size_t batch_bytes_ = 0;
  // The room check, on the writer's side.
  bool tight_ = false;  // the file system has no room to spare: no more whole files
  bool room_checked_ = false;
  uint64_t unchecked_bytes_ = 0;  // data, and files, since the room was looked at
  uint64_t unchecked_files_ = 0;
};

}  // namespace zel
