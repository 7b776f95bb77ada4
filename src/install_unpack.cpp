// The writer of an unpacking: the file system side of every archive kind.
#include "install_unpack.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core.hpp"
#include "fs.hpp"
#include "raii.hpp"

namespace zel {

namespace {

// The process's file mode creation mask, or -1 when it cannot be read. It is
// read from /proc: umask(2) could only read it by changing it, under the
// feet of the caller's other threads.
int creation_mask() {
  char buf[4096];
  if (read_small_file("/proc/self/status", buf, sizeof buf) <= 0) return -1;
  const char *line = std::strstr(buf, "\nUmask:");
  if (!line) return -1;
  char *end = nullptr;
  const long mask = std::strtol(line + 7, &end, 8);
  return end == line + 7 || mask < 0 || mask > 0777 ? -1 : static_cast<int>(mask);
}

// Drops the empty and "." components of the name in path, in place, and
// returns its new length: the one spelling in which the writer compares
// every name (the directories it made, the links, the files the closers may
// still be making), whichever way an entry spells it. The kernel resolves
// either spelling to the same place.
std::size_t normalise(char *path) {
  char *out = path;
  for (const char *p = path; *p;) {
    const char *end = std::strchr(p, '/');
    const std::size_t len = end ? static_cast<std::size_t>(end - p) : std::strlen(p);
    if (len > 0 && !(len == 1 && p[0] == '.')) {
      if (out != path) *out++ = '/';
      std::memmove(out, p, len);
      out += len;
    }
    if (!end) break;
    p = end + 1;
  }
  *out = '\0';
  return static_cast<std::size_t>(out - path);
}

std::string normalised(const char *rel) {
  std::string out(rel);
  out.resize(normalise(out.data()));
  return out;
}

// Stops the ring on every way out of a run.
struct ring_stopper {
  block_ring &ring;
  ~ring_stopper() { ring.stop(); }
};

}  // namespace

unpack_writer::unpack_writer(const char *version_dir)
    : version_dir_(version_dir), vlen_(std::strlen(version_dir)), mask_(creation_mask()) {
  create_executable_ = mask_ >= 0 && (mask_ & 0755) == 0;
}

bool unpack_writer::run(block_ring &ring, int base, zel_progress_cb progress_cb, void *user_data) {
  base_ = base;
  made_.clear();
  links_.clear();
  traversed_.clear();
  fixups_.clear();
  last_dest_[0] = '\0';
  ring_stopper stopper{ring};
  closer_pool closer;
  closer_ = nullptr;
  named_.clear();
  handed_.clear();
  reports_.clear();
  if (base_ >= 0) {
    ring.start();
    closer.start(base_, durability_enabled());
    if (closer.running()) closer_ = &closer;
  }
  const bool ok = unpack(ring, progress_cb, user_data);
  closer_ = nullptr;
  // Every file is closed before the caller looks at the tree.
  if (!closer.finish() && ok) {
    set_error("Failed to extract: %s", version_dir_);
    return false;
  }
  return ok;
}

bool unpack_writer::report(zel_progress_cb progress_cb, void *user_data, double percent) {
  if (!progress_cb) return true;
  // An exception from the caller's function ends the unpacking here, never
  // unwinding through the decoder's hand-over.
  try {
    progress_cb(user_data, percent, 0.0);
  } catch (...) {
    set_error("Progress callback failed");
    return false;
  }
  return true;
}

bool unpack_writer::unpack(block_ring &ring, zel_progress_cb progress_cb, void *user_data) {
  // An entry's progress is reported once the next block shows whether
  // another entry follows, and the files of it and of every entry before it
  // are done.
  bool pending = false;
  double pending_percent = 0.0;
  uint64_t count = 0;  // entries begun
  for (;;) {
    const block *b = ring.take();
    if (!b) break;
    if (!b->begins) {
      // Damage found after the last entry: it is the last entry that fails.
      return fail(progress_cb, user_data, count > 0 ? count - 1 : 0, last_dest_[0] ? last_dest_ : version_dir_);
    }
    if (pending && progress_cb) reports_.emplace_back(count - 1, pending_percent);
    pending = false;
    if (!reports_.empty() && !deliver(progress_cb, user_data, closer_ ? closer_->first_pending() : UINT64_MAX)) {
      return false;
    }
    const uint64_t seq = count++;
    if (closer_ && closer_->failed()) {
      return fail(progress_cb, user_data, seq, last_dest_);
    }

    const entry_header &h = *b->header;
    std::snprintf(last_dest_, sizeof last_dest_, "%s", h.dest);
    const double percent = h.percent;
    const entry_kind kind = h.kind;
    const std::string rel = normalised(last_dest_ + vlen_ + 1);
    bool ok = false;
    if (kind == entry_kind::file) {
      ok = !passes_through_link(rel) && extract(*b, ring, rel, seq);
    } else {
      ok = !passes_through_link(rel);
      if (ok && kind == entry_kind::directory) ok = make_directory(h, rel);
      if (ok && kind == entry_kind::symlink) ok = make_link(h, rel);
      if (kind == entry_kind::refused) ok = false;
      ring.give_back();
    }
    if (!ok) return fail(progress_cb, user_data, seq, last_dest_);
    if (kind == entry_kind::file && !first_file_[0]) {
      std::snprintf(first_file_, sizeof first_file_, "%s", last_dest_);
    }
    pending = true;
    pending_percent = percent;
  }
  if (closer_) {
    closer_->drain();
    if (closer_->failed()) return fail(progress_cb, user_data, count, last_dest_);
  }
  if (base_ >= 0) apply_fixups();
  if (!deliver(progress_cb, user_data, UINT64_MAX)) return false;
  if (pending) return report(progress_cb, user_data, ring.source().last_reports_100() ? 100.0 : pending_percent);
  return true;
}

// Makes the reports of the entries numbered below before.
bool unpack_writer::deliver(zel_progress_cb progress_cb, void *user_data, uint64_t before) {
  while (!reports_.empty() && reports_.front().first < before) {
    const double percent = reports_.front().second;
    reports_.pop_front();
    if (!report(progress_cb, user_data, percent)) return false;
  }
  return true;
}

// Entry seq, at final path dest, failed: unless a file of an earlier entry
// failed in a closer, which fails the unpacking in its place. The entries
// before the one that fails have their reports first, as they would have
// had them unpacked one by one.
bool unpack_writer::fail(zel_progress_cb progress_cb, void *user_data, uint64_t seq, const char *dest) {
  std::string closer_dest;
  if (closer_) {
    closer_->drain();
    const uint64_t failed = closer_->first_failed(&closer_dest);
    if (failed <= seq) {
      seq = failed;
      dest = closer_dest.c_str();
    }
  }
  if (!deliver(progress_cb, user_data, seq)) return false;
  set_error("Failed to extract: %s", dest);
  return false;
}

// Whether the entry about to take bytes of data may go to the closers
// whole. Once the file system has no room to spare the closers have
// finished every file they were given, and get no more.
bool unpack_writer::side_by_side(std::size_t bytes) {
  if (!closer_) return false;
  if (closer_->side_by_side(bytes)) return true;
  if (!handed_.empty()) handed_.clear();
  return false;
}

// Before the writer changes what rel names: a closer may still be making a
// file there.
void unpack_writer::wait_for(std::string_view rel) {
  if (!closer_ || !handed_.contains(rel)) return;
  closer_->drain();
  handed_.clear();
}

bool unpack_writer::passes_through_link(std::string_view rel) const {
  if (links_.empty()) return false;
  for (std::size_t i = rel.find('/'); i != std::string_view::npos; i = rel.find('/', i + 1)) {
    if (links_.contains(rel.substr(0, i))) return true;
  }
  return false;
}

// The target resolved lexically from the link's own directory: ".." never
// climbs above the version directory, and no component that the resolution
// passes through (every one but the last) may be a link the archive made.
// Those components are returned in *visited.
bool unpack_writer::link_target_allowed(const std::string &rel, const char *target,
                                        std::vector<std::string> *visited) const {
  if (!target[0] || target[0] == '/') return false;
  std::vector<std::string_view> stack;
  const std::string_view link(rel);
  for (std::size_t start = 0, slash; (slash = link.find('/', start)) != std::string_view::npos; start = slash + 1) {
    stack.push_back(link.substr(start, slash - start));
  }
  const std::string_view t(target);
  std::string path;
  for (std::size_t start = 0;;) {
    const std::size_t slash = t.find('/', start);
    const std::string_view part = t.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (part == "..") {
      if (stack.empty()) return false;
      stack.pop_back();
    } else if (!part.empty() && part != ".") {
      stack.push_back(part);
    }
    if (slash == std::string_view::npos) break;
    // More follows: the resolution passes through what the stack names.
    path.clear();
    for (const std::string_view &c : stack) {
      if (!path.empty()) path.push_back('/');
      path.append(c);
    }
    if (!path.empty()) {
      if (links_.contains(path)) return false;
      visited->push_back(path);
    }
    start = slash + 1;
  }
  return true;
}

// Makes room for a new entry of an archive with modes at rel: whatever an
// earlier entry left there goes, unless it is a directory.
bool unpack_writer::replace_non_directory(const std::string &rel) {
  struct stat st;
  if (fstatat(base_, rel.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT;
  if (S_ISDIR(st.st_mode)) return false;
  if (unlinkat(base_, rel.c_str(), 0) != 0) return false;
  links_.erase(rel);
  // The directories known to exist were named by spelling, not by inode.
  made_.clear();
  return true;
}

bool unpack_writer::make_directory(const entry_header &h, const std::string &rel) {
  if (base_ < 0) return true;
  wait_for(rel);
  // A directory replaces a link an earlier entry made at its name; over a
  // file it cannot be made, as with mode-less entries.
  if (links_.contains(rel)) replace_non_directory(rel);
  make_dirs(h.dest);
  if (h.has_mode && !rel.empty()) fixups_.push_back({rel, h.mode, h.has_mtime, h.mtime});
  return true;
}

bool unpack_writer::make_link(const entry_header &h, const std::string &rel) {
  if (base_ < 0 || rel.empty()) return false;
  std::vector<std::string> visited;
  if (!link_target_allowed(rel, h.target, &visited) || traversed_.contains(rel)) return false;
  make_parents(h.dest);
  wait_for(rel);
  side_by_side(0);
  if (symlinkat(h.target, base_, rel.c_str()) != 0) {
    if (errno != EEXIST || !replace_non_directory(rel) || symlinkat(h.target, base_, rel.c_str()) != 0) return false;
  }
  made_.erase(rel);
  links_.insert(rel);
  named_.insert(rel);
  for (std::string &v : visited) traversed_.insert(std::move(v));
  if (h.has_mtime) {
    const timespec times[2] = {h.mtime, h.mtime};
    utimensat(base_, rel.c_str(), times, AT_SYMLINK_NOFOLLOW);
  }
  return true;
}

// Creates, below base_, the directories that mkdir_p creates for the final
// path final_dir: it works on the first 1023 bytes and drops one trailing
// separator. The version directory's own part exists already.
void unpack_writer::make_dirs(const char *final_dir) {
  if (base_ < 0) return;
  char cut[1024];
  // mkdir_p works on the first 1023 bytes of a path.
  std::snprintf(cut, sizeof cut, "%.*s", static_cast<int>(sizeof cut - 1), final_dir);
  std::size_t len = std::strlen(cut);
  if (len > 0 && (cut[len - 1] == '/' || cut[len - 1] == '\\')) cut[--len] = '\0';
  if (len <= vlen_ + 1) return;
  char *rel = cut + vlen_ + 1;
  const std::size_t rel_len = normalise(rel);
  if (rel_len == 0) return;

  // Each directory is asked for once: archives list a directory's entry
  // and the files below it, which would otherwise make it again and again.
  if (made_.contains(std::string_view(rel, rel_len))) return;
  for (std::size_t i = 1; i < rel_len; ++i) {
    if (rel[i] != '/') continue;
    rel[i] = '\0';
    make_one(rel, i);
    rel[i] = '/';
  }
  make_one(rel, rel_len);
}

// mkdir below base_ of the normalised name rel, remembered when the
// directory is there afterwards.
void unpack_writer::make_one(const char *rel, std::size_t len) {
  const std::string_view dir(rel, len);
  if (made_.contains(dir)) return;
  wait_for(dir);
  side_by_side(0);
  if (make_dir_at(base_, rel)) {
    made_.emplace(dir);
    named_.insert(dir);
  }
}

// The directories above the final path dest.
void unpack_writer::make_parents(const char *dest) {
  const char *last_slash = std::strrchr(dest, '/');
  if (last_slash > dest + vlen_) {
    char parent[2048];
    std::snprintf(parent, sizeof parent, "%.*s", static_cast<int>(last_slash - dest), dest);
    make_dirs(parent);
  }
}

// How the file of entry h is made at a name no earlier entry has made: at
// rel when the entry has modes, with its permission bits; else at the name
// as the entry spells it, as by fopen "wb" (0666), a final path that says
// "node" getting exactly 0755 (as it is made, when the creation mask leaves
// 0755 whole, which saves a call per file).
unpack_writer::fresh_file unpack_writer::fresh(const entry_header &h, const std::string &rel,
                                               const char *name) const {
  if (h.has_mode) return {rel.c_str(), static_cast<mode_t>(h.mode & 0777), false, false};
  const bool executable = std::strstr(h.dest, "node") != nullptr;
  return {name, executable && create_executable_ ? 0755u : 0666u, executable, executable && !create_executable_};
}

// Hands the file entry numbered seq, whose data is all in block first, to
// the closers, to be made as how says: exactly as the writer would make it
// there. False when it cannot be handed over.
bool unpack_writer::hand_over_whole(const block &first, const fresh_file &how, const std::string &rel, uint64_t seq) {
  const entry_header &h = *first.header;
  small_file f;
  f.seq = seq;
  f.len = first.len;
  f.flags = O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW;
  f.mode = how.mode;
  f.change_mode = how.change_mode;
  f.has_mtime = h.has_mtime;
  f.mtime = h.mtime;
  try {
    f.rel = how.path;
    f.dest = h.dest;
    f.data.reset(new unsigned char[f.len > 0 ? f.len : 1]);
    handed_.insert(rel);
    named_.insert(rel);
  } catch (...) {
    return false;
  }
  std::memcpy(f.data.get(), first.data, f.len);
  if (!closer_->take(std::move(f))) {
    // Nothing was handed over: the writer makes it after all, the careful
    // way, as a name already made.
    return false;
  }
  return true;
}

// Creates the file entry that begins with block first and writes its data.
bool unpack_writer::extract(const block &first, block_ring &ring, const std::string &rel, uint64_t seq) {
  const entry_header &h = *first.header;
  if (base_ < 0) {
    ring.give_back();
    return false;
  }
  const char *dest = last_dest_;
  make_parents(dest);
  const char *name = dest + vlen_ + 1;
  while (*name == '/') ++name;
  const bool has_mtime = h.has_mtime;
  const timespec mtime = h.mtime;

  const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW;
  const fresh_file how = fresh(h, rel, name);
  if (first.last && first.ok && !named_.contains(rel) && side_by_side(first.len) &&
      hand_over_whole(first, how, rel, seq)) {
    ring.give_back();
    return true;
  }
  // A second entry of a name: whatever the first made is in place first.
  wait_for(rel);
  bool change_mode = how.change_mode;
  unique_fd fd(openat(base_, how.path, flags | O_EXCL, how.mode));
  if (!fd && errno == EEXIST) {
    if (h.has_mode) {
      // Whatever an earlier entry of the same name made (a file, a link) is
      // replaced, never written through.
      if (replace_non_directory(rel)) fd.reset(openat(base_, how.path, flags | O_EXCL, how.mode));
    } else {
      // An earlier entry's file is truncated, as fopen "wb" does, keeping
      // its mode unless the final path says "node".
      fd.reset(openat(base_, how.path, flags | O_TRUNC, 0666));
      change_mode = how.executable;
    }
  }
  if (!fd) {
    ring.give_back();
    return false;
  }
  named_.insert(rel);
  // A large file's writeback is started stretch by stretch as it is
  // written, the rest once it is closed; the descriptor goes to the closer
  // on every way out, so that it outlives every request made on it.
  off_t size = 0;
  off_t started = 0;
  auto hand_over = [&](bool ok) {
    if (!closer_) return close(fd.release()) == 0 && ok;
    return closer_->close(fd.release(), started, size) && ok;
  };
  for (const block *b = &first;;) {
    // Everything needed of the block is read before it goes back: the
    // decoder may refill its slot at once.
    const std::size_t len = b->len;
    const bool ok = b->ok;
    const bool last = b->last;
    side_by_side(len);
    const bool written = len == 0 || write_all(fd.get(), b->data, len);
    if (written) count_unpacked(len);
    ring.give_back();
    if (!written || (last && !ok)) return hand_over(false);
    size += static_cast<off_t>(len);
    if (closer_ && size - started >= closer_pool::k_writeback_stretch) {
      closer_->start_writeback(fd.get(), started, size - started);
      started = size;
    }
    if (last) break;
    b = ring.take();
    if (!b || b->begins) return hand_over(false);
  }
  if (change_mode) fchmod(fd.get(), 0755);
  // The entry's time is set on the open file once everything is written:
  // closing it changes neither time, and no second lookup of the name is
  // needed.
  if (has_mtime) {
    const timespec times[2] = {mtime, mtime};
    futimens(fd.get(), times);
  }
  return hand_over(true);
}

// Directories of an archive with modes get their own mode and time last:
// writing their content would have changed the time, and a mode without
// write permission would have kept the content out.
void unpack_writer::apply_fixups() {
  // Latest entries first: of several entries for one directory the last
  // one counts, and a directory is changed before its parent.
  path_set done;
  for (auto it = fixups_.rbegin(); it != fixups_.rend(); ++it) {
    if (!done.insert(it->rel).second) continue;
    // Entries never pass through a link and a directory is never replaced,
    // so rel names a directory made here, or nothing when it could not be
    // made; AT_SYMLINK_NOFOLLOW keeps even a link from being followed.
    if (passes_through_link(it->rel) || links_.contains(it->rel)) continue;
    const char *rel = it->rel.c_str();
    struct stat st;
    if (fstatat(base_, rel, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) continue;
    const mode_t mode = (it->mode & 0777) & ~static_cast<mode_t>(mask_ >= 0 ? mask_ : 0);
    // fchmodat follows a link at its last component: only a directory,
    // just seen as one, is changed, and only when its mode differs.
    if (mask_ >= 0 && (st.st_mode & 07777) != mode) fchmodat(base_, rel, mode, 0);
    if (it->has_mtime) {
      const timespec times[2] = {it->mtime, it->mtime};
      utimensat(base_, rel, times, AT_SYMLINK_NOFOLLOW);
    }
  }
}

}  // namespace zel
