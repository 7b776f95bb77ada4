// Unpacking a tar archive (.tar.gz or .tar.xz) while it arrives. The download hands every
// block of the body to a bounded byte stream as it writes it to the
// archive's temporary file; a thread of the call reads the stream through
// the tar reader and runs the one writer into the staging directory, as an
// unpacking of the finished file would. Nothing is published here: the
// installer renames the tree into place only once the transfer is complete,
// the archive's digest has matched and the tree is whole.
//
// Progress keeps the order front ends rely on: the download reports during
// the transfer, on the calling thread, as it always does; the entries'
// reports wait, and are made on the calling thread in archive order once
// the transfer has ended, those of entries finished meanwhile first.
//
// Until its digest has matched, an archive is unverified data, and a small
// one can inflate to gigabytes: while a digest is expected, the unpacking
// stages at most k_staging_ratio times the bytes received plus
// k_staging_margin. Beyond that it stops and waits for the digest, while
// the download goes on into the file alone; a matching digest lets it go on,
// reading the rest from the complete file, and a mismatch fails the
// installation, which discards the staging directory. A real release stages
// about 3.5 times its size, and so never waits. Without a checksum list
// nothing will be checked, and nothing is held back.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <sys/types.h>
#include <string>
#include <thread>

#include "byte_stream.hpp"
#include "install_tar.hpp"
#include "install_work.hpp"
#include "kestavor-zel.h"
#include "raii.hpp"

namespace zel {

// What an unpacking may stage before its archive's digest is known: each
// entry counts its data and k_staging_entry_charge more (its inode, its
// directory entry, the rounding of its last block), and the sum stays within
// k_staging_ratio times the bytes received plus k_staging_margin.
inline constexpr uint64_t k_staging_ratio = 8;
inline constexpr uint64_t k_staging_margin = 32u << 20;
inline constexpr uint64_t k_staging_entry_charge = 4096;

// An unpacking that follows a download, into a staging directory of its
// own. Everything its thread touches is owned from the heap (a caller's
// frame abandoned while it runs leaks it), and the thread has ended when
// the owner goes away; the staging directory goes then too, unless the
// installer has put it in place.
class streamed_unpacking {
 public:
  streamed_unpacking() = default;
  streamed_unpacking(const streamed_unpacking &) = delete;
  streamed_unpacking &operator=(const streamed_unpacking &) = delete;
  ~streamed_unpacking() { cancel(); }

  // Makes a staging directory in staging_dir (else in fallback_dir, when
  // given) and starts unpacking into it the archive that will arrive;
  // compression, version_dir and prefix as for open_tar_reader, archive the
  // name a failure to open it is reported by. False when no directory,
  // thread or memory could be had: then nothing streams. After cancel() and
  // a discard of work(), it may start again, for another archive.
  // The stream between the download and the unpacking holds capacity
  // bytes until narrow().
  bool start(const char *staging_dir, const char *fallback_dir, const char *subject, const work_owner &self,
             tar_compression compression, const char *version_dir, const char *prefix, const char *archive,
             bool progress, std::size_t capacity = byte_stream::k_capacity);

  // From now on the stream holds byte_stream::k_capacity (byte_stream::narrow).
  void narrow();
  // The seconds the download has waited for room in the stream.
  double waited() const;

  // download_options hooks, all on the calling thread: each final
  // response's status and announced length before its body, each block of
  // the body, and the file emptied to take the body again from its start.
  static void on_response(void *self, long status, long long length);
  static void on_body(void *self, const void *data, std::size_t len);
  static void on_restart(void *self);

  // Whether the archive's digest will be checked (the default): only then
  // is what the unpacking stages bounded. Told before the transfer.
  void expect_digest(bool expected);
  // After a complete transfer that passed its check (its digest matched,
  // or none was expected), before the file at path takes the archive's
  // name: an unpacking held back at the bound goes on reading there (and
  // fails in finish() when the file cannot be opened).
  void transfer_checked(const char *path);

  // Whether the unpacking follows the transfer: started, and the response
  // that made the file was a 200 of known length whose every byte the
  // unpacking has seen. Otherwise the archive is to be unpacked from its
  // file as usual, once it is complete.
  bool following() const;

  // After a complete transfer whose digest matched: reports the entries on
  // the calling thread through progress_cb, in archive order, as the
  // unpacking makes them, and waits for its end. True when the tree is
  // complete in work(); false with the failure recorded ("Failed to
  // extract: %s", "Failed to open archive: %s", "Progress callback
  // failed").
  bool finish(zel_progress_cb progress_cb, void *user_data);

  // The staging directory, and the final path of the first file entry
  // unpacked, or the empty text (after finish()).
  work_dir &work() { return work_; }
  const char *staged_in() const { return staging_dir_; }
  const char *first_file() const;

  // Stops the unpacking (a failed transfer) and waits for its thread; the
  // staging directory stays for the owner to discard.
  void cancel();

 private:
  struct job;
  bool launch();
  static void run(job &j);
  static void queue_report(void *job, double percent, double rate);

  work_dir work_;
  char staging_dir_[1024] = "";  // where work_ was made, for a restart
  char subject_[128] = "";
  work_owner self_{};
  tar_compression compression_ = tar_compression::gzip;
  std::size_t capacity_ = byte_stream::k_capacity;
  std::string version_dir_, prefix_, archive_;
  bool progress_ = false;
  bool bounded_ = true;     // what the unpacking stages waits for the digest beyond the bound
  bool following_ = false;  // the current response's body goes to the unpacking
  bool broken_ = false;     // a body was seen that the unpacking could not follow
  uint64_t fed_ = 0;        // bytes of the file handed to the unpacking
  std::shared_ptr<job> job_;
  std::thread thread_;
};

}  // namespace zel
