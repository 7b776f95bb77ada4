// zel_install: a version's release archive is downloaded into R/downloads
// unless a file of its name is there already, and unpacked into
// R/versions/V without the archive's top directory.
//
// Work in progress never looks finished. The archive is downloaded under a
// temporary name and gets its own name only after a complete 200 response;
// the version is unpacked into a staging directory in R/downloads, outside
// the installed listing's sight and on the same file system, and appears as
// R/versions/V through one rename once every entry is in place. A process
// killed at any point leaves either no version or a complete one, and never
// an archive cut short under its final name. Temporary names carry their
// maker's identity, so a later installation of the same version removes them
// once the maker has certainly ended, and leaves a live process's work alone.
//
// Every rule about destination paths (the mode of paths containing "node",
// mkdir_p's 1023-byte limit, the paths in messages) is applied to the final
// path R/versions/V/<name>, wherever the bytes are staged.
//
// The renames are not preceded by fsync: they order the work against the
// process ending, not against the machine losing power before the file
// system has written the data back. Waiting for that would cost about as
// much as the whole unpacking does.
#include "install.hpp"

#include <isa-l/crc.h>
#include <isa-l/igzip_lib.h>
#include <zip.h>

#include <cerrno>
#include <cinttypes>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <vector>
#include <pthread.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core.hpp"
#include "download.hpp"
#include "fs.hpp"
#include "installed.hpp"
#include "kestavor-zel.h"
#include "raii.hpp"
#include "release_url.hpp"
#include "sums.hpp"
#include "version.hpp"

namespace zel {

namespace {

constexpr char k_work_prefix[] = ".zel-";

const char *kind_name(work_kind kind) { return kind == work_kind::download ? "download" : "unpack"; }

// FNV-1a; never 0, which stands for "could not be read".
uint64_t hash_text(const char *data, std::size_t len) {
  uint64_t h = 0xcbf29ce484222325ull;
  for (std::size_t i = 0; i < len; ++i) {
    h ^= static_cast<unsigned char>(data[i]);
    h *= 0x100000001b3ull;
  }
  return h ? h : 1;
}

// Reads at most size - 1 bytes of a small file into buf, NUL-terminated;
// the number of bytes read, or -1.
ssize_t read_small_file(const char *path, char *buf, std::size_t size) {
  unique_fd fd(open(path, O_RDONLY | O_CLOEXEC));
  if (!fd) return -1;
  std::size_t total = 0;
  while (total + 1 < size) {
    ssize_t n = read(fd.get(), buf + total, size - 1 - total);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) break;
    total += static_cast<std::size_t>(n);
  }
  buf[total] = '\0';
  return static_cast<ssize_t>(total);
}

// The state letter and the start time (field 22) of a process from its
// /proc stat file. The command name in parentheses may hold anything,
// ")" and spaces included, so fields are counted from the last ")".
bool read_process_stat(const char *path, char *state, uint64_t *start) {
  char buf[2048];
  if (read_small_file(path, buf, sizeof buf) <= 0) return false;
  const char *p = std::strrchr(buf, ')');
  if (!p) return false;
  ++p;
  for (int field = 3; field <= 22; ++field) {
    while (*p == ' ') ++p;
    if (!*p) return false;
    if (field == 3) *state = *p;
    if (field == 22) {
      char *end = nullptr;
      errno = 0;
      unsigned long long value = std::strtoull(p, &end, 10);
      if (errno != 0 || end == p) return false;
      *start = value;
      return true;
    }
    while (*p && *p != ' ') ++p;
  }
  return false;
}

// Reads one field of a temporary name, ending at sep: exactly 16 lower-case
// hexadecimal digits when base is 16, 1 to 20 decimal ones otherwise.
bool take_field(const char **p, int base, char sep, uint64_t *out) {
  const char *s = *p;
  std::size_t n = 0;
  while (s[n] && s[n] != sep) {
    const char c = s[n];
    const bool ok = base == 16 ? ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) : (c >= '0' && c <= '9');
    if (!ok) return false;
    ++n;
  }
  if (s[n] != sep || (base == 16 ? n != 16 : (n == 0 || n > 20))) return false;
  char digits[24];
  std::memcpy(digits, s, n);
  digits[n] = '\0';
  errno = 0;
  unsigned long long value = std::strtoull(digits, nullptr, base);
  if (errno != 0) return false;
  *out = value;
  *p = s + n + 1;
  return true;
}

uint64_t random_nonce() {
  uint64_t nonce = 0;
  if (getrandom(&nonce, sizeof nonce, GRND_NONBLOCK) == static_cast<ssize_t>(sizeof nonce)) return nonce;
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1000000007ull ^ static_cast<uint64_t>(now.tv_nsec) ^
         static_cast<uint64_t>(getpid()) << 40;
}

}  // namespace

work_owner current_owner() {
  work_owner self{};
  char host[256];
  if (gethostname(host, sizeof host) == 0) {
    host[sizeof host - 1] = '\0';
    self.host = hash_text(host, std::strlen(host));
  }
  char boot[64];
  ssize_t n = read_small_file("/proc/sys/kernel/random/boot_id", boot, sizeof boot);
  if (n > 0) self.boot = hash_text(boot, static_cast<std::size_t>(n));
  struct stat st;
  if (stat("/proc/self/ns/pid", &st) == 0) self.pidns = st.st_ino;
  self.pid = static_cast<uint64_t>(getpid());
  char state;
  uint64_t start;
  if (read_process_stat("/proc/self/stat", &state, &start)) self.start = start;
  return self;
}

bool owner_of_pid(uint64_t pid, work_owner *out) {
  work_owner owner = current_owner();
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%" PRIu64 "/stat", pid);
  char state;
  if (!read_process_stat(path, &state, &owner.start)) return false;
  owner.pid = pid;
  *out = owner;
  return true;
}

bool format_work_name(char *out, std::size_t size, work_kind kind, const work_owner &owner, uint64_t nonce,
                      const char *subject) {
  int n = std::snprintf(out, size, "%s%s-%016" PRIx64 "-%016" PRIx64 "-%" PRIu64 "-%" PRIu64 "-%" PRIu64 "-%016" PRIx64 ".%s",
                        k_work_prefix, kind_name(kind), owner.host, owner.boot, owner.pidns, owner.pid, owner.start,
                        nonce, subject);
  return n > 0 && static_cast<std::size_t>(n) < size;
}

bool parse_work_name(const char *name, work_kind *kind, work_owner *owner, const char **subject) {
  const std::size_t prefix_len = sizeof k_work_prefix - 1;
  if (std::strncmp(name, k_work_prefix, prefix_len) != 0) return false;
  const char *p = name + prefix_len;
  work_kind k;
  if (std::strncmp(p, "download-", 9) == 0) {
    k = work_kind::download;
    p += 9;
  } else if (std::strncmp(p, "unpack-", 7) == 0) {
    k = work_kind::unpack;
    p += 7;
  } else {
    return false;
  }
  work_owner o{};
  uint64_t nonce;
  if (!take_field(&p, 16, '-', &o.host) || !take_field(&p, 16, '-', &o.boot) || !take_field(&p, 10, '-', &o.pidns) ||
      !take_field(&p, 10, '-', &o.pid) || !take_field(&p, 10, '-', &o.start) || !take_field(&p, 16, '.', &nonce)) {
    return false;
  }
  *kind = k;
  *owner = o;
  *subject = p;
  return true;
}

bool owner_has_ended(const work_owner &owner, const work_owner &self) {
  // Another host name may be another machine sharing the storage root.
  if (owner.host == 0 || owner.host != self.host) return false;
  if (owner.boot == 0 || self.boot == 0) return false;
  // The same host under another boot id: that machine has restarted since,
  // and no process survives a restart.
  if (owner.boot != self.boot) return true;
  // Process ids of another pid namespace (another container) mean nothing here.
  if (owner.pidns == 0 || owner.pidns != self.pidns) return false;
  if (owner.pid == 0 || owner.pid > static_cast<uint64_t>(INT_MAX)) return false;
  if (kill(static_cast<pid_t>(owner.pid), 0) != 0 && errno == ESRCH) return true;
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%" PRIu64 "/stat", owner.pid);
  char state = 0;
  uint64_t start = 0;
  if (!read_process_stat(path, &state, &start)) return false;
  if (state == 'Z' || state == 'X') return true;
  // A process id taken over by a later process; without the maker's start
  // time there is no telling.
  return owner.start != 0 && start != owner.start;
}

namespace {

// ---- Work in progress ------------------------------------------------------

// A file under a temporary name, unlinked when its owner goes away unless
// it has been given its final name.
class temp_file {
 public:
  temp_file() = default;
  temp_file(const temp_file &) = delete;
  temp_file &operator=(const temp_file &) = delete;
  ~temp_file() {
    if (path_[0]) unlink(path_);
  }

  // Creates an empty file under a fresh temporary name in dir.
  bool create(const char *dir, const char *subject, const work_owner &self) {
    for (int attempt = 0; attempt < 16; ++attempt) {
      char name[256];
      if (!format_work_name(name, sizeof name, work_kind::download, self, random_nonce(), subject)) return false;
      int n = std::snprintf(path_, sizeof path_, "%s%c%s", dir, '/', name);
      if (n < 0 || static_cast<std::size_t>(n) >= sizeof path_) break;
      unique_fd fd(open(path_, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
      if (fd) return true;
      if (errno != EEXIST) break;
    }
    path_[0] = '\0';
    return false;
  }
  const char *path() const { return path_; }
  bool empty() const { return path_[0] == '\0'; }
  void placed() { path_[0] = '\0'; }

 private:
  char path_[1024] = "";
};

// The directory entries are unpacked into: a staging directory, or the
// version directory itself. Removed with everything in it when its owner
// goes away, unless kept.
class work_dir {
 public:
  work_dir() = default;
  work_dir(const work_dir &) = delete;
  work_dir &operator=(const work_dir &) = delete;
  ~work_dir() { discard(); }

  // A fresh staging directory in dir.
  bool create_staging(const char *dir, const char *subject, const work_owner &self) {
    for (int attempt = 0; attempt < 16; ++attempt) {
      char name[256];
      if (!format_work_name(name, sizeof name, work_kind::unpack, self, random_nonce(), subject)) return false;
      int n = std::snprintf(path_, sizeof path_, "%s%c%s", dir, '/', name);
      if (n < 0 || static_cast<std::size_t>(n) >= sizeof path_) break;
      if (mkdir(path_, 0755) == 0) {
        fd_.reset(open(path_, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (fd_) return true;
        rmdir(path_);
        break;
      }
      if (errno != EEXIST) break;
    }
    path_[0] = '\0';
    return false;
  }

  // The version directory, made with mkdir_p as unpacking in place does;
  // no descriptor when it cannot be made or opened.
  void open_in_place(const char *version_dir) {
    mkdir_p(version_dir);
    fd_.reset(open(version_dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (fd_) std::snprintf(path_, sizeof path_, "%s", version_dir);
  }

  int fd() const { return fd_.get(); }
  const char *path() const { return path_; }
  void keep() {
    fd_.reset();
    path_[0] = '\0';
  }
  void discard() {
    fd_.reset();
    if (path_[0]) remove_dir_recursive(path_);
    path_[0] = '\0';
  }

 private:
  unique_fd fd_;
  char path_[1024] = "";
};

// Removes what earlier installations of this version left in R/downloads,
// temporary archives and staging directories, once their makers have
// certainly ended. Other names, and other versions' work, stay.
void remove_leftovers(const char *downloads, const char *archive_name, const char *staging_subject,
                      const work_owner &self) {
  dir_ptr dir(opendir(downloads));
  if (!dir) return;
  const int dfd = dirfd(dir.get());
  while (const dirent *entry = readdir(dir.get())) {
    work_kind kind;
    work_owner owner;
    const char *subject;
    if (!parse_work_name(entry->d_name, &kind, &owner, &subject)) continue;
    if (std::strcmp(subject, kind == work_kind::download ? archive_name : staging_subject) != 0) continue;
    if (!owner_has_ended(owner, self)) continue;
    struct stat st;
    if (fstatat(dfd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (kind == work_kind::download && S_ISREG(st.st_mode)) {
      unlinkat(dfd, entry->d_name, 0);
    } else if (kind == work_kind::unpack && S_ISDIR(st.st_mode)) {
      char path[1024];
      int n = std::snprintf(path, sizeof path, "%s%c%s", downloads, '/', entry->d_name);
      if (n > 0 && static_cast<std::size_t>(n) < sizeof path) remove_dir_recursive(path);
    }
  }
}

// ---- Download --------------------------------------------------------------

// The downloader names its destination in a message when it cannot open
// it; the caller knows the archive by its final name only.
void name_archive_in_error(const char *temp_path, const char *archive) {
  const char *at = std::strstr(s_last_error, temp_path);
  if (!at) return;
  char message[sizeof s_last_error];
  std::snprintf(message, sizeof message, "%.*s%s%s", static_cast<int>(at - s_last_error), s_last_error, archive,
                at + std::strlen(temp_path));
  set_error("%s", message);
}

// Downloads the archive under a temporary name and renames it to archive
// once the response is a complete 200. Should that rename fail, the
// complete download stays under its temporary name in *temp for this call.
int download_archive(const char *version, const char *archive, const char *downloads, const char *archive_name,
                     const work_owner &self, zel_progress_cb progress_cb, void *user_data, temp_file *temp) {
  if (!temp->create(downloads, archive_name, self)) {
    // As the downloader reports a destination it cannot open; no request is made.
    set_error("fopen failed for %s", archive);
    return -1;
  }
  char url[512];
  if (!release_url(url, sizeof url, "/%s/node-%s-win-x64.zip", version, version)) return -1;
  expected_digest expected;
  if (fetch_expected_digest(version, archive_name, &expected) != 0) return -1;
  if (download_verified(url, temp->path(), progress_cb, user_data, expected, archive) != 0) {
    name_archive_in_error(temp->path(), archive);
    return -1;
  }
  if (rename(temp->path(), archive) == 0) temp->placed();
  return 0;
}

// ---- Unpacking -------------------------------------------------------------
//
// Unpacking runs as two stages over the entries in archive order. The
// decoder reads each file entry's raw data from the archive, inflates it and
// checks its size and CRC-32, handing the output on in blocks. The writer,
// the calling thread, makes the directories and files, writes the blocks,
// sets modes and times and reports progress. The decoder runs on a thread of
// its own while the writer waits on the file system, so the two overlap; the
// writer alone touches the file system, in the same order as one stage doing
// everything would, and only the decoder touches the archive while both run.

constexpr std::size_t k_in_size = 64 * 1024;
constexpr std::size_t k_block_size = 128 * 1024;
constexpr std::size_t k_block_count = 8;

// Everything one unpacking needs beyond the archive reader, allocated once
// per installation: the inflate state alone is 87 KB.
struct unpack_buffers {
  inflate_state inflate;
  unsigned char in[k_in_size];
  unsigned char blocks[k_block_count][k_block_size];
};

bool write_all(int fd, const unsigned char *data, std::size_t len) {
  while (len > 0) {
    ssize_t n = write(fd, data, len);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    len -= static_cast<std::size_t>(n);
  }
  return true;
}

// The entry name's path below the version directory.
const char *relative_name(const char *name, const char *prefix, std::size_t prefix_len) {
  if (std::strncmp(name, prefix, prefix_len) == 0) return name + prefix_len;
  const char *slash = std::strchr(name, '/');
  if (slash && slash[1]) return slash + 1;
  return name;
}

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

// Lets the set of made directories be searched with a string_view.
struct string_hash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const noexcept { return std::hash<std::string_view>{}(text); }
};

bool has_dotdot_component(const char *rel) {
  for (const char *p = rel;;) {
    const char *end = std::strchr(p, '/');
    const std::size_t len = end ? static_cast<std::size_t>(end - p) : std::strlen(p);
    if (len == 2 && p[0] == '.' && p[1] == '.') return true;
    if (!end) return false;
    p = end + 1;
  }
}

// One entry as unpacking treats it, decided from the central directory
// before anything is made.
struct planned_entry {
  enum class kind : unsigned char {
    directory,
    file,
    refused,  // fails without touching the file system
  };
  kind what;
  bool deflated;
  bool has_mtime;
  uint32_t crc;
  uint64_t index;
  uint64_t size;
  time_t mtime;
  std::size_t dest;  // offset of the final path in the plan's text
};

struct unpack_plan {
  std::vector<planned_entry> entries;
  std::string paths;  // the final paths, each ending in a NUL
  uint64_t entry_count = 0;

  const char *dest(const planned_entry &e) const { return paths.c_str() + e.dest; }
};

// A run of one file entry's output. The last block of an entry says whether
// the entry checked out; a failed entry is the last the decoder hands on.
struct block {
  unsigned char *data;
  std::size_t len;
  std::size_t entry;  // position in the plan
  bool last;
  bool ok;
};

// The decoder's side: the output of the plan's file entries, in order, one
// block at a time.
class entry_decoder {
 public:
  entry_decoder(zip_t *za, const unpack_plan &plan, unpack_buffers *buf) : za_(za), plan_(plan), buf_(buf) {}

  // Fills b (whose data has room for k_block_size bytes) with the next block.
  // False once every file entry has ended, or after an entry that failed.
  bool next(block &b) {
    if (stopped_) return false;
    b.len = 0;
    b.last = false;
    b.ok = false;
    if (!raw_) {
      while (pos_ < plan_.entries.size() && plan_.entries[pos_].what != planned_entry::kind::file) ++pos_;
      if (pos_ == plan_.entries.size()) {
        stopped_ = true;
        return false;
      }
    }
    b.entry = pos_;
    const planned_entry &e = plan_.entries[pos_];
    if (!raw_) {
      raw_.reset(zip_fopen_index(za_, e.index, ZIP_FL_COMPRESSED));
      if (!raw_) return finish(b, false);
      total_ = 0;
      sum_ = 0;
      input_ended_ = false;
      if (e.deflated) {
        isal_inflate_init(&buf_->inflate);
        buf_->inflate.crc_flag = ISAL_GZIP_NO_HDR;
      }
    }
    return e.deflated ? fill_inflated(b, e) : fill_stored(b, e);
  }

 private:
  bool finish(block &b, bool ok) {
    b.last = true;
    b.ok = ok;
    raw_.reset();
    ++pos_;
    if (!ok) stopped_ = true;
    return true;
  }

  // A stored entry: its raw bytes are the content.
  bool fill_stored(block &b, const planned_entry &e) {
    while (b.len < k_block_size) {
      const zip_int64_t n = zip_fread(raw_.get(), b.data + b.len, k_block_size - b.len);
      if (n < 0) return finish(b, false);
      if (n == 0) return finish(b, total_ == e.size && sum_ == e.crc);
      const auto len = static_cast<uint64_t>(n);
      if (len > e.size - total_) return finish(b, false);
      sum_ = crc32_gzip_refl(sum_, b.data + b.len, len);
      total_ += len;
      b.len += static_cast<std::size_t>(len);
    }
    return true;
  }

  // A deflated entry: its raw stream is inflated as it is read. The stream
  // must end exactly where the entry's data ends, produce exactly size bytes
  // and match the CRC-32; output beyond size fails before it is handed on.
  //
  // This stands in for libzip's own reading of the entry, which inflates
  // with zlib and spends most of an installation there: ISA-L inflates the
  // same stream in about half the time and computes the CRC-32 on the way.
  // Read raw, libzip checks neither the size nor the CRC, so both are checked
  // here, and a truncated stream, which ISA-L takes for one still waiting for
  // input, is told apart by the end of the entry's data.
  bool fill_inflated(block &b, const planned_entry &e) {
    inflate_state &state = buf_->inflate;
    while (state.block_state != ISAL_BLOCK_FINISH) {
      if (b.len == k_block_size) return true;
      if (state.avail_in == 0 && !input_ended_) {
        const zip_int64_t n = zip_fread(raw_.get(), buf_->in, sizeof buf_->in);
        if (n < 0) return finish(b, false);
        if (n == 0) {
          input_ended_ = true;
        } else {
          state.next_in = buf_->in;
          state.avail_in = static_cast<uint32_t>(n);
        }
      }
      const uint32_t in_before = state.avail_in;
      const std::size_t room = k_block_size - b.len;
      state.next_out = b.data + b.len;
      state.avail_out = static_cast<uint32_t>(room);
      const int rc = isal_inflate(&state);
      if (rc < 0 || rc == ISAL_NEED_DICT) return finish(b, false);
      const std::size_t produced = room - state.avail_out;
      if (produced > e.size - total_) return finish(b, false);
      total_ += produced;
      b.len += produced;
      if (produced == 0 && state.avail_in == in_before && state.block_state != ISAL_BLOCK_FINISH) {
        // No progress: a stream cut short when the input has ended, a stuck
        // one when input is still waiting.
        if (input_ended_ || state.avail_in > 0) return finish(b, false);
      }
    }
    // Whole bytes read past the end of the stream, in the bit buffer or
    // still waiting, mean the entry's data does not end with its stream.
    if (state.avail_in > 0 || state.read_in_length >= 8) return finish(b, false);
    if (!input_ended_ && zip_fread(raw_.get(), buf_->in, sizeof buf_->in) != 0) return finish(b, false);
    return finish(b, total_ == e.size && state.crc == e.crc);
  }

  zip_t *za_;
  const unpack_plan &plan_;
  unpack_buffers *buf_;
  std::size_t pos_ = 0;  // the plan position of the entry being decoded
  bool stopped_ = false;
  zip_file_ptr raw_;  // the entry being decoded, when one is
  uint64_t total_ = 0;
  uint32_t sum_ = 0;
  bool input_ended_ = false;
};

// Hands the decoder's blocks to the writer through a ring of k_block_count
// buffers, filled on a thread of the decoder's own. When no thread can be
// started, the writer runs the decoder itself, one block at a time.
class block_pipe {
 public:
  block_pipe(entry_decoder &decoder, unpack_buffers *buf) : decoder_(decoder) {
    for (std::size_t i = 0; i < k_block_count; ++i) slots_[i].data = buf->blocks[i];
  }
  block_pipe(const block_pipe &) = delete;
  block_pipe &operator=(const block_pipe &) = delete;
  ~block_pipe() { stop(); }

  // Starts the decoder's thread, with every signal blocked in it: signals
  // meant for the caller's process are left to the caller's threads.
  void start() {
    sigset_t all, old;
    sigfillset(&all);
    const bool masked = pthread_sigmask(SIG_SETMASK, &all, &old) == 0;
    try {
      thread_ = std::thread([this] { produce(); });
    } catch (...) {
      // No thread (std::system_error) or no memory for one: decoded on the
      // writer's thread instead, and the caller's mask is restored either way.
    }
    if (masked) pthread_sigmask(SIG_SETMASK, &old, nullptr);
  }

  // The next block in order, or null once the decoder has stopped. The block
  // stays the writer's until give_back().
  const block *take() {
    if (!thread_.joinable()) return decoder_.next(slots_[0]) ? &slots_[0] : nullptr;
    std::unique_lock lock(mutex_);
    while (count_ == 0 && !done_) {
      writer_waiting_ = true;
      filled_.wait(lock);
      writer_waiting_ = false;
    }
    return count_ == 0 ? nullptr : &slots_[head_];
  }

  void give_back() {
    if (!thread_.joinable()) return;
    std::lock_guard lock(mutex_);
    head_ = (head_ + 1) % k_block_count;
    --count_;
    // The decoder, once it found the ring full, sleeps until half of it is
    // free again, rather than waking for every single block.
    if (decoder_waiting_ && count_ <= k_block_count / 2) freed_.notify_one();
  }

  // Stops the decoder, wherever it is, and waits for its thread to end.
  void stop() {
    if (!thread_.joinable()) return;
    {
      std::lock_guard lock(mutex_);
      cancelled_ = true;
    }
    freed_.notify_one();
    thread_.join();
  }

 private:
  void produce() {
    std::unique_lock lock(mutex_);
    for (;;) {
      if (count_ == k_block_count) {
        decoder_waiting_ = true;
        while (count_ > k_block_count / 2 && !cancelled_) freed_.wait(lock);
        decoder_waiting_ = false;
      }
      if (cancelled_) break;
      block &slot = slots_[(head_ + count_) % k_block_count];
      lock.unlock();
      const bool more = decoder_.next(slot);
      lock.lock();
      if (!more) break;
      ++count_;
      if (writer_waiting_) filled_.notify_one();
    }
    done_ = true;
    if (writer_waiting_) filled_.notify_one();
  }

  entry_decoder &decoder_;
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

class unpacker {
 public:
  unpacker(zip_t *za, const char *version_dir, const char *prefix, unpack_buffers *buf)
      : za_(za), version_dir_(version_dir), vlen_(std::strlen(version_dir)), prefix_(prefix),
        prefix_len_(std::strlen(prefix)), buf_(buf) {
    const int mask = creation_mask();
    create_executable_ = mask >= 0 && (mask & 0755) == 0;
    plan_entries();
  }

  // Unpacks every entry below the directory base, reporting progress when
  // progress_cb is not null. base -1 means that nothing can be created
  // there: directory entries count as done and the first file entry fails.
  // False after the failure has been recorded.
  bool run(int base, zel_progress_cb progress_cb, void *user_data) {
    base_ = base;
    made_.clear();
    entry_decoder decoder(za_, plan_, buf_);
    block_pipe pipe(decoder, buf_);
    if (base_ >= 0) pipe.start();
    const double n = static_cast<double>(plan_.entry_count);
    for (std::size_t pos = 0; pos < plan_.entries.size(); ++pos) {
      const planned_entry &e = plan_.entries[pos];
      const char *dest = plan_.dest(e);
      bool ok = false;
      switch (e.what) {
        case planned_entry::kind::directory:
          make_dirs(dest);
          ok = true;
          break;
        case planned_entry::kind::file:
          ok = extract(pos, e, dest, pipe);
          break;
        case planned_entry::kind::refused:
          break;
      }
      if (!ok) {
        set_error("Failed to extract: %s", dest);
        return false;
      }
      if (e.what == planned_entry::kind::file && !first_file_[0]) {
        std::snprintf(first_file_, sizeof first_file_, "%s", dest);
      }
      if (progress_cb) progress_cb(user_data, static_cast<double>(e.index + 1) / n * 100.0, 0.0);
    }
    return true;
  }

  // The final path of the first file entry unpacked, or the empty text.
  const char *first_file() const { return first_file_; }

 private:
  // Reads the central directory into the plan: each entry's final path and
  // how it is to be unpacked.
  void plan_entries() {
    const zip_int64_t count = zip_get_num_entries(za_, 0);
    plan_.entry_count = count > 0 ? static_cast<uint64_t>(count) : 0;
    for (uint64_t index = 0; index < plan_.entry_count; ++index) {
      zip_stat_t st;
      if (zip_stat_index(za_, index, ZIP_FL_ENC_RAW, &st) != 0 || !(st.valid & ZIP_STAT_NAME) || !st.name) continue;
      char name[512];  // names are taken as their first 511 bytes
      std::snprintf(name, sizeof name, "%s", st.name);
      const char *rel = relative_name(name, prefix_, prefix_len_);
      if (!rel[0]) continue;

      // The final path; backslashes of the entry's part become separators.
      char dest[2048];
      std::snprintf(dest, sizeof dest, "%s%c%s", version_dir_, '/', rel);
      for (char *p = dest + vlen_; *p; ++p) {
        if (*p == '\\') *p = '/';
      }

      planned_entry e{};
      e.index = index;
      e.dest = plan_.paths.size();
      if (has_dotdot_component(dest + vlen_ + 1)) {
        e.what = planned_entry::kind::refused;
      } else if (is_directory(index, st.name)) {
        e.what = planned_entry::kind::directory;
      } else if (can_unpack(st)) {
        e.what = planned_entry::kind::file;
        e.deflated = st.comp_method == ZIP_CM_DEFLATE;
        e.size = st.size;
        e.crc = st.crc;
        e.has_mtime = (st.valid & ZIP_STAT_MTIME) != 0;
        e.mtime = st.mtime;
      } else {
        e.what = planned_entry::kind::refused;
      }
      plan_.entries.push_back(e);
      plan_.paths.append(dest).push_back('\0');
    }
  }

  // A name ending in "/" (the whole stored name, before the cut), or the DOS
  // directory attribute, whatever system made the archive.
  bool is_directory(uint64_t index, const char *stored_name) const {
    const std::size_t len = std::strlen(stored_name);
    if (len > 0 && stored_name[len - 1] == '/') return true;
    zip_uint8_t opsys = 0;
    zip_uint32_t attributes = 0;
    return zip_file_get_external_attributes(za_, index, 0, &opsys, &attributes) == 0 && (attributes & 0x10) != 0;
  }

  // Encrypted entries and methods other than store and deflate are refused.
  // Entries flagged as patch data are unpacked like any other: libzip does
  // not show that flag.
  static bool can_unpack(const zip_stat_t &st) {
    if (!(st.valid & ZIP_STAT_ENCRYPTION_METHOD) || st.encryption_method != ZIP_EM_NONE) return false;
    if (!(st.valid & ZIP_STAT_COMP_METHOD) || (st.comp_method != ZIP_CM_STORE && st.comp_method != ZIP_CM_DEFLATE)) {
      return false;
    }
    return (st.valid & ZIP_STAT_SIZE) && (st.valid & ZIP_STAT_CRC);
  }

  // Creates, below base_, the directories that mkdir_p creates for the final
  // path final_dir: it works on the first 1023 bytes and drops one trailing
  // separator. The version directory's own part exists already.
  void make_dirs(const char *final_dir) {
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
  void make_one(const char *rel, std::size_t len) {
    const std::string_view dir(rel, len);
    if (made_.contains(dir)) return;
    if (mkdirat(base_, rel, 0755) == 0 || errno == EEXIST) made_.emplace(dir);
  }

  // Creates the file entry at position pos of the plan and writes the
  // decoder's blocks of it.
  bool extract(std::size_t pos, const planned_entry &e, const char *dest, block_pipe &pipe) {
    if (base_ < 0) return false;
    const char *last_slash = std::strrchr(dest, '/');
    if (last_slash > dest + vlen_) {
      char parent[2048];
      std::snprintf(parent, sizeof parent, "%.*s", static_cast<int>(last_slash - dest), dest);
      make_dirs(parent);
    }
    const char *name = dest + vlen_ + 1;
    while (*name == '/') ++name;

    // Files are created as by fopen "wb", and those whose final path says
    // "node" get exactly 0755 afterwards. When the creation mask leaves 0755
    // whole, a new file gets that mode as it is made, saving a call per file;
    // an existing one (an earlier entry of the same name) keeps its mode
    // through truncation and is changed as usual.
    const bool executable = std::strstr(dest, "node") != nullptr;
    const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW;
    bool change_mode = executable && !create_executable_;
    unique_fd fd(change_mode || !executable ? openat(base_, name, flags | O_TRUNC, 0666)
                                     : openat(base_, name, flags | O_EXCL, 0755));
    if (!fd && executable && !change_mode && errno == EEXIST) {
      fd.reset(openat(base_, name, flags | O_TRUNC, 0666));
      change_mode = true;
    }
    if (!fd) return false;
    for (bool last = false; !last;) {
      const block *b = pipe.take();
      if (!b || b->entry != pos) return false;
      const bool written = b->len == 0 || write_all(fd.get(), b->data, b->len);
      const bool ok = b->ok;
      last = b->last;
      pipe.give_back();
      if (!written || (last && !ok)) return false;
    }
    if (change_mode) fchmod(fd.get(), 0755);
    // The entry's time is set on the open file once everything is written:
    // closing it changes neither time, and no second lookup of the name is
    // needed.
    if (e.has_mtime) {
      const timespec times[2] = {{e.mtime, 0}, {e.mtime, 0}};
      futimens(fd.get(), times);
    }
    return close(fd.release()) == 0;
  }

  zip_t *za_;
  const char *version_dir_;
  std::size_t vlen_;
  const char *prefix_;
  std::size_t prefix_len_;
  unpack_buffers *buf_;
  unpack_plan plan_;
  bool create_executable_ = false;  // 0755 survives the creation mask
  int base_ = -1;
  // Directories below base_ known to exist, relative to it.
  std::unordered_set<std::string, string_hash, std::equal_to<>> made_;
  char first_file_[2048] = "";
};

enum class commit_result { done, other_file_system, failed };

// Puts the staged tree in place as the version directory, never replacing
// anything. When another installation of the same version got there first,
// its directory stands and the staging directory is discarded.
commit_result commit(work_dir &work, const char *version_dir) {
  int rc = renameat2(AT_FDCWD, work.path(), AT_FDCWD, version_dir, RENAME_NOREPLACE);
  if (rc != 0 && (errno == EINVAL || errno == ENOSYS)) rc = rename(work.path(), version_dir);
  if (rc == 0) {
    work.keep();
    return commit_result::done;
  }
  if (errno == EXDEV) return commit_result::other_file_system;
  return passes_installed_test(version_dir) ? commit_result::done : commit_result::failed;
}

int install(const char *version, zel_progress_cb progress_cb, void *user_data) {
  ensure_initialized();
  if (!version || !version[0]) {
    set_error("Version cannot be empty");
    return -1;
  }
  char ver[64];
  normalize_version(version, ver, sizeof ver);
  if (!names_one_entry(ver)) {
    set_error("Invalid version name: %s", ver);
    return -1;
  }

  char version_dir[1024];
  version_dir_path(version_dir, sizeof version_dir, ver);
  if (passes_installed_test(version_dir)) return 0;
  struct stat st;

  char versions[1024];
  char downloads[1024];
  char archive[1024];
  char archive_name[128];
  char staging_subject[128];
  storage_path(versions, sizeof versions, "versions");
  storage_path(downloads, sizeof downloads, "downloads");
  std::snprintf(archive, sizeof archive, "%s%cdownloads%cnode-%s-win-x64.zip", s_storage_dir, '/', '/', ver);
  std::snprintf(archive_name, sizeof archive_name, "node-%s-win-x64.zip", ver);
  std::snprintf(staging_subject, sizeof staging_subject, "node-%s-win-x64", ver);

  const work_owner self = current_owner();
  remove_leftovers(downloads, archive_name, staging_subject, self);

  // Whatever stands under the archive's name is taken as the archive.
  temp_file downloaded;
  const char *source = archive;
  if (stat(archive, &st) != 0) {
    if (download_archive(ver, archive, downloads, archive_name, self, progress_cb, user_data, &downloaded) != 0) {
      return -1;
    }
    if (!downloaded.empty()) source = downloaded.path();
  } else if (verify_kept_archive(ver, archive_name, archive) != 0) {
    return -1;
  }

  // Unpacking in place would create R/versions along with the version.
  mkdir_p(versions);
  // Opening reads the central directory only, without comparing each entry
  // with its local header (ZIP_CHECKCONS): a damaged entry fails when it is
  // reached, by its data's size and CRC-32, as extraction reports it.
  int zip_error = 0;
  zip_ptr za(zip_open(source, ZIP_RDONLY, &zip_error));
  std::unique_ptr<unpack_buffers> buffers(za ? new (std::nothrow) unpack_buffers : nullptr);
  if (!za || !buffers) {
    set_error("miniz failed to open zip archive: %s", archive);
    return -1;
  }
  char prefix[256];
  std::snprintf(prefix, sizeof prefix, "node-%s-win-x64/", ver);
  unpacker entries(za.get(), version_dir, prefix, buffers.get());

  // Another installation of the version may have finished meanwhile.
  // Anything else at the version's path (a plain file, a dangling link) is
  // in the way: nothing can be unpacked below it.
  if (lstat(version_dir, &st) == 0) {
    if (passes_installed_test(version_dir)) return 0;
    if (!entries.run(-1, progress_cb, user_data)) return -1;
    set_error("Failed to extract: %s", version_dir);
    return -1;
  }

  work_dir work;
  struct stat downloads_st;
  struct stat versions_st;
  const bool same_fs = stat(downloads, &downloads_st) == 0 && stat(versions, &versions_st) == 0 &&
                       downloads_st.st_dev == versions_st.st_dev;
  if (same_fs && work.create_staging(downloads, staging_subject, self)) {
    if (!entries.run(work.fd(), progress_cb, user_data)) return -1;
    switch (commit(work, version_dir)) {
      case commit_result::done:
        return 0;
      case commit_result::failed:
        set_error("Failed to extract: %s", entries.first_file()[0] ? entries.first_file() : version_dir);
        return -1;
      case commit_result::other_file_system:
        // R/versions is another mount after all: unpack again in place,
        // having reported every entry once already.
        work.discard();
        progress_cb = nullptr;
        break;
    }
  }

  // In place, as when R/versions is on another file system than R/downloads.
  work.open_in_place(version_dir);
  if (!entries.run(work.fd(), progress_cb, user_data)) return -1;
  if (work.fd() < 0) {
    set_error("Failed to extract: %s", version_dir);
    return -1;
  }
  work.keep();
  return 0;
}

}  // namespace
}  // namespace zel

extern "C" int zel_install(const char *version, zel_progress_cb progress_cb, void *user_data) {
  return zel::guarded(-1, [&] { return zel::install(version, progress_cb, user_data); });
}
