// The one writer of an installation: makes the directories, files and links
// that a reader plans, in archive order, below the staging directory's
// descriptor, sets their modes and times and reports progress. It knows the
// disk and nothing of archive formats.
//
// Rules it applies to every archive kind:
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
// When the library's durability is on, each file, once written, is handed to
// a closer thread that starts its writeback (sync_file_range) and closes it,
// so the disk is busy while the writer goes on and the unpacking never waits
// for it; a flusher thread syncs the file system after every stretch of
// data, so that a disk with a volatile cache empties it as the tree grows;
// the caller then makes the tree durable with one last syncfs.
#pragma once

#include <memory>
#include <thread>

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
  // Starts the writeback of written files and closes them off the writer's
  // thread; without a thread of its own, closes them on the caller's.
  class file_closer {
   public:
    file_closer();
    ~file_closer() { finish(); }
    file_closer(const file_closer &) = delete;
    file_closer &operator=(const file_closer &) = delete;
    // Starts the threads; base names a directory on the file system that
    // the files are written to.
    void start(int base);
    // Starts the writeback of len bytes at offset of fd, which stays open.
    void start_writeback(int fd, off_t offset, off_t len);
    // Takes fd, of size bytes, over: the writeback of everything from
    // started on begins, and fd is closed. False when fd was closed here and
    // that failed.
    bool close(int fd, off_t started, off_t size);
    // Waits until every file handed over is closed; false when a close failed.
    bool finish();

   private:
    bool request(const struct closer_request &r);
    static void close_files(closer_state &state);
    static void flush(closer_state &state);
    std::shared_ptr<closer_state> state_;
    std::thread thread_;   // closes files, starting their writeback
    std::thread flusher_;  // syncs the file system every k_flush_stretch bytes
  };

  bool unpack(block_ring &ring, zel_progress_cb progress_cb, void *user_data);
  bool report(zel_progress_cb progress_cb, void *user_data, double percent);
  bool make_directory(const entry_header &h, const std::string &rel);
  bool extract(const block &first, block_ring &ring, const std::string &rel);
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
  std::vector<dir_fixup> fixups_;
  char last_dest_[2048] = "";
  char first_file_[2048] = "";
};

}  // namespace zel
