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
// Files are finished off the writer's thread by the closers
// (install_closers.hpp): a file that fits in one block is handed over whole,
// a larger one, written here, is handed over for its close. The writer keeps
// to itself everything that decides what a name is (directories, links,
// replacements, a second entry of the same name), and waits for the closers
// before it touches a name that one of them may still be creating, so the
// tree is the one that unpacking the entries one by one in archive order
// makes. Progress is reported, and a failure named, in archive order as
// well: an entry's report waits until its file is done.
#pragma once

#include <cstdint>
#include <ctime>
#include <deque>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "install_closers.hpp"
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
  closer_pool *closer_ = nullptr;  // the running call's, when files go to a thread

  // Lets the sets be searched with a string_view.
  struct string_hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const noexcept { return std::hash<std::string_view>{}(text); }
  };
  using path_set = std::unordered_set<std::string, string_hash, std::equal_to<>>;
  path_set made_;       // directories below base_ known to exist, by normalised relative path
  path_set links_;      // links the archive made, by normalised relative path
  path_set traversed_;  // names that links' targets pass through
  // Names by their hash alone: a name taken for another only sends an entry
  // the careful way, one at a time.
  class name_set {
   public:
    void insert(std::string_view name) { hashes_.insert(std::hash<std::string_view>{}(name)); }
    bool contains(std::string_view name) const { return hashes_.contains(std::hash<std::string_view>{}(name)); }
    void clear() { hashes_.clear(); }
    bool empty() const { return hashes_.empty(); }

   private:
    std::unordered_set<std::size_t> hashes_;
  };
  name_set named_;   // every name an entry has made, whatever its kind
  name_set handed_;  // files handed to the closers whole since they were last drained
  std::vector<dir_fixup> fixups_;
  // Progress reports not made yet, by entry number, waiting for the files
  // of earlier entries.
  std::deque<std::pair<uint64_t, double>> reports_;
  char last_dest_[2048] = "";
  char first_file_[2048] = "";
};

}  // namespace zel
