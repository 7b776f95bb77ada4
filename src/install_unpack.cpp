// The writer of an unpacking: the file system side of every archive kind.
#include "install_unpack.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <condition_variable>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

#include "core.hpp"
#include "fs.hpp"
#include "masked_thread.hpp"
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

// rel without empty and "." components: the name the bookkeeping of links
// knows a path by, whichever way an entry spells it.
std::string normalised(const char *rel) {
  std::string out;
  for (const char *p = rel; *p;) {
    const char *end = std::strchr(p, '/');
    const std::size_t len = end ? static_cast<std::size_t>(end - p) : std::strlen(p);
    if (len > 0 && !(len == 1 && p[0] == '.')) {
      if (!out.empty()) out.push_back('/');
      out.append(p, len);
    }
    if (!end) break;
    p = end + 1;
  }
  return out;
}

// Stops the ring on every way out of a run.
struct ring_stopper {
  block_ring &ring;
  ~ring_stopper() { ring.stop(); }
};

}  // namespace

// Writeback is started in stretches of this many bytes while a large file
// is written, so that the disk works while the rest of it arrives.
constexpr off_t k_writeback_stretch = 4 << 20;

// Once this many bytes have been sent to the disk since the last flush, the
// flusher thread syncs the file system: on a disk with a volatile cache (a
// virtual machine's, say) the final sync otherwise finds the whole tree
// still in that cache, and waits for all of it at once.
constexpr off_t k_flush_stretch = 16 << 20;

// A request to the closer thread: start the writeback of len bytes at
// offset of fd (len 0: to the file's end), and close fd when close is set;
// bytes is how much data that sends to the disk.
struct closer_request {
  int fd;
  off_t offset;
  off_t len;
  off_t bytes;
  bool close;
};

// What the closer and flusher threads share with the writer, owned from the
// heap so that neither thread ever reaches into the writer's frame.
struct unpack_writer::closer_state {
  std::mutex mutex;
  std::condition_variable wake;
  std::vector<closer_request> requests;  // in the order they were made
  bool waiting = false;                  // the thread sleeps on wake
  bool done = false;                     // no more requests come
  bool failed = false;                   // a close failed
  // The flusher's side: a descriptor of its own on the file system to sync.
  unique_fd flush_fd;
  std::condition_variable flush_wake;
  off_t unflushed = 0;     // bytes sent to the disk since the last flush began
  bool flush_due = false;  // unflushed reached k_flush_stretch
};

unpack_writer::file_closer::file_closer() : state_(std::make_shared<closer_state>()) {}

void unpack_writer::file_closer::start(int base) {
  state_->flush_fd.reset(fcntl(base, F_DUPFD_CLOEXEC, 0));
  if (!start_masked_thread(thread_, [state = state_] { close_files(*state); })) return;
  if (state_->flush_fd) start_masked_thread(flusher_, [state = state_] { flush(*state); });
}

void unpack_writer::file_closer::close_files(closer_state &state) {
  std::vector<closer_request> batch;
  std::unique_lock lock(state.mutex);
  for (;;) {
    while (state.requests.empty() && !state.done) {
      state.waiting = true;
      state.wake.wait(lock);
      state.waiting = false;
    }
    if (state.requests.empty()) break;
    batch.swap(state.requests);
    lock.unlock();
    bool ok = true;
    off_t bytes = 0;
    for (const closer_request &r : batch) {
      sync_file_range(r.fd, r.offset, r.len, SYNC_FILE_RANGE_WRITE);
      bytes += r.bytes;
      if (r.close) ok = ::close(r.fd) == 0 && ok;
    }
    batch.clear();
    lock.lock();
    if (!ok) state.failed = true;
    state.unflushed += bytes;
    if (state.unflushed >= k_flush_stretch && !state.flush_due) {
      state.flush_due = true;
      state.flush_wake.notify_one();
    }
  }
}

void unpack_writer::file_closer::flush(closer_state &state) {
  std::unique_lock lock(state.mutex);
  for (;;) {
    state.flush_wake.wait(lock, [&] { return state.flush_due || state.done; });
    if (state.done) break;
    state.flush_due = false;
    state.unflushed = 0;
    lock.unlock();
    syncfs(state.flush_fd.get());
    lock.lock();
  }
}

bool unpack_writer::file_closer::request(const closer_request &r) {
  std::lock_guard lock(state_->mutex);
  try {
    state_->requests.push_back(r);
  } catch (...) {
    return false;
  }
  if (state_->waiting) state_->wake.notify_one();
  return true;
}

void unpack_writer::file_closer::start_writeback(int fd, off_t offset, off_t len) {
  if (thread_.joinable()) request({fd, offset, len, len, false});
}

bool unpack_writer::file_closer::close(int fd, off_t started, off_t size) {
  if (thread_.joinable() && request({fd, started, 0, size - started, true})) return true;
  // Without the thread, or without memory for the request. A request still
  // waiting that names fd only starts the writeback of whatever file then
  // has that number, which changes nothing but when its data is written.
  return ::close(fd) == 0;
}

bool unpack_writer::file_closer::finish() {
  if (thread_.joinable()) {
    {
      std::lock_guard lock(state_->mutex);
      state_->done = true;
    }
    state_->wake.notify_one();
    state_->flush_wake.notify_one();
    thread_.join();
    if (flusher_.joinable()) flusher_.join();
  }
  return !state_->failed;
}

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
  file_closer closer;
  closer_ = nullptr;
  if (base_ >= 0) {
    ring.start();
    if (durability_enabled()) {
      closer.start(base_);
      closer_ = &closer;
    }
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
  // another entry follows.
  bool pending = false;
  double pending_percent = 0.0;
  for (;;) {
    const block *b = ring.take();
    if (!b) break;
    if (!b->begins) {
      // Damage found after the last entry: it is the last entry that fails.
      set_error("Failed to extract: %s", last_dest_[0] ? last_dest_ : version_dir_);
      return false;
    }
    if (pending && !report(progress_cb, user_data, pending_percent)) return false;
    pending = false;

    const entry_header &h = *b->header;
    std::snprintf(last_dest_, sizeof last_dest_, "%s", h.dest);
    const double percent = h.percent;
    const entry_kind kind = h.kind;
    const std::string rel = normalised(last_dest_ + vlen_ + 1);
    bool ok = false;
    if (kind == entry_kind::file) {
      ok = !passes_through_link(rel) && extract(*b, ring, rel);
    } else {
      ok = !passes_through_link(rel);
      if (ok && kind == entry_kind::directory) ok = make_directory(h, rel);
      if (ok && kind == entry_kind::symlink) ok = make_link(h, rel);
      if (kind == entry_kind::refused) ok = false;
      ring.give_back();
    }
    if (!ok) {
      set_error("Failed to extract: %s", last_dest_);
      return false;
    }
    if (kind == entry_kind::file && !first_file_[0]) {
      std::snprintf(first_file_, sizeof first_file_, "%s", last_dest_);
    }
    pending = true;
    pending_percent = percent;
  }
  if (base_ >= 0) apply_fixups();
  if (pending) return report(progress_cb, user_data, ring.source().last_reports_100() ? 100.0 : pending_percent);
  return true;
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
  if (symlinkat(h.target, base_, rel.c_str()) != 0) {
    if (errno != EEXIST || !replace_non_directory(rel) || symlinkat(h.target, base_, rel.c_str()) != 0) return false;
  }
  made_.erase(rel);
  links_.insert(rel);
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
  while (*rel == '/') ++rel;
  const std::size_t rel_len = std::strlen(rel);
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

// mkdir below base_, remembered when the directory is there afterwards.
void unpack_writer::make_one(const char *rel, std::size_t len) {
  const std::string_view dir(rel, len);
  if (made_.contains(dir)) return;
  if (make_dir_at(base_, rel)) made_.emplace(dir);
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

// Creates the file entry that begins with block first and writes its data.
bool unpack_writer::extract(const block &first, block_ring &ring, const std::string &rel) {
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
  bool change_mode = false;
  unique_fd fd;
  if (h.has_mode) {
    // A fresh file with the entry's permission bits; whatever an earlier
    // entry of the same name made (a file, a link) is replaced, never
    // written through.
    const mode_t mode = h.mode & 0777;
    fd.reset(openat(base_, rel.c_str(), flags | O_EXCL, mode));
    if (!fd && errno == EEXIST && replace_non_directory(rel)) fd.reset(openat(base_, rel.c_str(), flags | O_EXCL, mode));
  } else {
    // Files are created as by fopen "wb", and those whose final path says
    // "node" get exactly 0755 afterwards. When the creation mask leaves 0755
    // whole, a new file gets that mode as it is made, saving a call per
    // file; an existing one (an earlier entry of the same name) keeps its
    // mode through truncation and is changed as usual.
    const bool executable = std::strstr(dest, "node") != nullptr;
    change_mode = executable && !create_executable_;
    fd.reset(change_mode || !executable ? openat(base_, name, flags | O_TRUNC, 0666)
                                        : openat(base_, name, flags | O_EXCL, 0755));
    if (!fd && executable && !change_mode && errno == EEXIST) {
      fd.reset(openat(base_, name, flags | O_TRUNC, 0666));
      change_mode = true;
    }
  }
  if (!fd) {
    ring.give_back();
    return false;
  }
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
    const bool written = b->len == 0 || write_all(fd.get(), b->data, b->len);
    const bool ok = b->ok;
    const bool last = b->last;
    ring.give_back();
    if (!written || (last && !ok)) return hand_over(false);
    size += static_cast<off_t>(b->len);
    if (closer_ && size - started >= k_writeback_stretch) {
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
