// The one writer of an installation: makes the directories, files and links
// that a reader plans, in archive order, below the staging directory's
// descriptor, sets their modes and times and reports progress. It knows the
// disk and nothing of archive formats.
//
// Rules it applies to every archive kind:
// - names are compared in one spelling, without empty and "." components:
//   "a//b" and "a/./b" name what "a/b" names, for directories, links and
//   files alike;
// - every path is created relative to the base descriptor; a path that
//   passes through a link an earlier entry made is refused, and the last
//   component is never followed (O_NOFOLLOW), so nothing is ever written
//   through a link;
// - a link is made only when its target is relative and, resolved lexically
//   from the link's own directory, stays inside the version directory
//   without passing through a link an earlier entry made; a link is refused
//   at a name some earlier link's target passes through;
// - directories are made as mkdir_p makes them: on the first 1023 bytes of
//   the final path, mode 0755 as the umask allows, failures unreported.
// Entries without modes (ZIP) are created as by fopen "wb", an existing file
// of the same name being truncated, and get exactly 0755 when their final
// path contains "node". Entries with modes (tar) are created afresh with
// their permission bits as the umask allows, replacing any earlier entry of
// the same name but a directory; a directory's own mode and time are set
// once every entry is in place, so that its content can still be written.
//
// Files are finished off the writer's thread by a small pool of closer
// threads: a file that fits in one block is handed over whole (the closer
// creates it, writes it, sets its mode and time and closes it), a larger one,
// written here, is handed over for its close. The writer keeps to itself
// everything that decides what a name is (directories, links, replacements,
// a second entry of the same name), and waits for the closers before it
// touches a name that one of them may still be creating, so the tree is the
// one that unpacking the entries one by one in archive order makes. Progress
// is reported, and a failure named, in archive order as well: an entry's
// report waits until its file is done.
//
// When the library's durability is on, the closers also start the writeback
// (sync_file_range) of each large file, stretch by stretch as it is written
// and the rest as it is closed, so the disk is busy while the writer goes
// on; a flusher thread syncs the file system after every stretch of data,
// small files included, so that a disk with a volatile cache empties it as
// the tree grows; the caller then makes the tree durable with one last
// syncfs.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <thread>
#include <utility>

#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "install_ring.hpp"
#include "kestavor-zel.h"

namespace zel {

class unpack_writer {
 public:
  explicit unpack_writer(const char *version_dir);

  // Unpacks every entry that ring delivers below the directory base,
  // reporting progress when progress_cb is not null: each entry's own share
  // once the next one is known, and 100 for the last one when the reader
  // asks for that. base -1 means that nothing can be created there:
  // directory entries count as done and the first other entry fails. False
  // after the failure has been recorded ("Failed to extract: %s" with the
  // entry's final path, or "Progress callback failed" when progress_cb
  // threw). The ring is stopped, and every file closed, on return.
  bool run(block_ring &ring, int base, zel_progress_cb progress_cb, void *user_data);

  // The final path of the first file entry unpacked, or the empty text.
  const char *first_file() const { return first_file_; }

 private:
  struct dir_fixup {
    std::string rel;
    uint32_t mode;
    bool has_mtime;
    timespec mtime;
  };

  struct closer_state;
  // A request to the closers about a file the writer wrote: start the
  // writeback of len bytes at offset of fd (len 0: to the file's end), and
  // close fd when close is set; bytes is how much data that sends to the disk.
  struct closer_request {
    int fd;
    off_t offset;
    off_t len;
    off_t bytes;
    bool close;
  };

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

  // The pool of closer threads; without a thread of its own, closes files
  // on the caller's and takes no whole files.
  class file_closer {
   public:
    file_closer();
    ~file_closer() { finish(); }
    file_closer(const file_closer &) = delete;
    file_closer &operator=(const file_closer &) = delete;
    // Starts the threads; base is the directory the files are made below
    // (the closers use a duplicate of it), sync whether writeback is started
    // and the file system synced on the way.
    void start(int base, bool sync);
    bool running() const { return !threads_.empty(); }
    // Starts the writeback of len bytes at offset of fd, which stays open.
    void start_writeback(int fd, off_t offset, off_t len);
    // Takes fd, of size bytes, over: the writeback of everything from
    // started on begins, and fd is closed. False when fd was closed here and
    // that failed.
    bool close(int fd, off_t started, off_t size);
    // Hands a whole file over; false, with nothing taken, when there is no
    // memory for it. The closers get it with the next batch, which may wait
    // while too much is queued; a batch that cannot be handed over waits for
    // the next one, or is made on the writer's thread when it must be done.
    bool take(small_file &&file);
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
    // false when a close failed.
    bool finish();

   private:
    bool request(const closer_request &r);
    bool push();
    static void close_files(closer_state &state);
    static void file_done(closer_state &state, small_file &f, bool ok);
    static bool make_file(int base, const small_file &f);
    static void flush(closer_state &state);
    std::shared_ptr<closer_state> state_;
    std::vector<std::thread> threads_;  // finish files and close them
    std::thread flusher_;               // syncs the file system every k_flush_stretch bytes
    // The batch being gathered, on the writer's side.
    std::vector<small_file> files_;
    std::vector<closer_request> requests_;
    std::size_t batch_bytes_ = 0;
  };

  bool unpack(block_ring &ring, zel_progress_cb progress_cb, void *user_data);
  bool report(zel_progress_cb progress_cb, void *user_data, double percent);
  bool deliver(zel_progress_cb progress_cb, void *user_data, uint64_t before);
  bool fail(zel_progress_cb progress_cb, void *user_data, uint64_t seq, const char *dest);
  void wait_for(std::string_view rel);
  bool side_by_side(std::size_t bytes);
  bool make_directory(const entry_header &h, const std::string &rel);
  bool extract(const block &first, block_ring &ring, const std::string &rel, uint64_t seq);
  // How a file is made at a new name: where, with which mode, and whether
  // it is given exactly 0755 afterwards (executable: its path says "node").
  struct fresh_file {
    const char *path;
    mode_t mode;
    bool executable;
    bool change_mode;
  };
  fresh_file fresh(const entry_header &h, const std::string &rel, const char *name) const;
  bool hand_over_whole(const block &first, const fresh_file &how, const std::string &rel, uint64_t seq);
  bool make_link(const entry_header &h, const std::string &rel);
  bool replace_non_directory(const std::string &rel);
  void make_dirs(const char *final_dir);
  void make_one(const char *rel, std::size_t len);
  void make_parents(const char *dest);
  bool passes_through_link(std::string_view rel) const;
  bool link_target_allowed(const std::string &rel, const char *target, std::vector<std::string> *visited) const;
  void apply_fixups();

  const char *version_dir_;
  std::size_t vlen_;
  int mask_;                        // the creation mask, -1 when unknown
  bool create_executable_ = false;  // 0755 survives the creation mask
  int base_ = -1;
  file_closer *closer_ = nullptr;  // the running call's, when files go to a thread

  // Lets the sets be searched with a string_view.
  struct string_hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const noexcept { return std::hash<std::string_view>{}(text); }
  };
  using path_set = std::unordered_set<std::string, string_hash, std::equal_to<>>;
  path_set made_;       // directories below base_ known to exist, relative to it
  path_set links_;      // links the archive made, by normalised relative path
  path_set traversed_;  // names that links' targets pass through
  // Names by their hash alone: a name taken for another only sends an entry
  // the careful way, one at a time.
  class name_set {
   public:
    void insert(std::string_view name) { hashes_.insert(std::hash<std::string_view>{}(name)); }
    bool contains(std::string_view name) const { return hashes_.contains(std::hash<std::string_view>{}(name)); }
    void clear() { hashes_.clear(); }

   private:
    std::unordered_set<std::size_t> hashes_;
  };
  name_set named_;   // every name an entry has made, whatever its kind
  name_set handed_;  // files handed to the closers whole since they were last drained
  bool tight_ = false;  // the file system has no room to spare: one file at a time
  bool room_checked_ = false;
  uint64_t unchecked_bytes_ = 0;  // data, and files, since the room was looked at
  uint64_t unchecked_files_ = 0;
  std::vector<dir_fixup> fixups_;
  // Progress reports not made yet, by entry number, waiting for the files
  // of earlier entries.
  std::deque<std::pair<uint64_t, double>> reports_;
  char last_dest_[2048] = "";
  char first_file_[2048] = "";
};

}  // namespace zel
