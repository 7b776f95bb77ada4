// Unpacking a tar.gz archive while it arrives. The download hands every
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

// The bytes of one response body between the download (the producer, on
// the calling thread) and the archive reader (the consumer, on a thread of
// the call). It holds at most k_capacity bytes: a reader that falls behind
// makes the download wait, so memory stays bounded whatever the link's
// speed. (256 KiB: twice the reader's read; 512 KiB and 1 MiB measured no
// faster at 40 and 100 MB/s or unpaced.)
class body_stream {
 public:
  static constexpr std::size_t k_capacity = 256 * 1024;

  // Null when there is no memory for the buffer.
  static std::shared_ptr<body_stream> create();

  // The body's length, announced before its first byte.
  void set_length(uint64_t length) { length_.store(length); }
  uint64_t length() const { return length_.load(); }

  // Appends len bytes, waiting while the buffer is full. Once the stream is
  // closed (the reader gave up, or the transfer was abandoned) the bytes
  // are dropped.
  void push(const void *data, std::size_t len);
  // No more bytes will come: the reader sees the end once it has read
  // everything.
  void finish();
  // The reader gets an error for its next read, and pushes are dropped.
  void cancel();
  // The reader stops: pushes are dropped from now on.
  void close();

  // Whether the body's digest will be checked (the default): only then is
  // the unpacking that reads it held back at the bound.
  void expect_digest(bool expected) { digest_expected_.store(expected); }
  bool digest_expected() const { return digest_expected_.load(); }

  // Every byte pushed so far, held or dropped.
  uint64_t received() const { return received_.load(); }

  // The reader is held back: from now on the bytes stay in the archive's
  // file alone, and pushes no longer wait for room. Once the bytes held are
  // read, reads go on in the file that resume_from() hands over.
  void spill();
  // The archive's complete file (its descriptor now the stream's; an empty
  // one fails the reads that need it), where a stream that spilled goes on
  // reading.
  void resume_from(unique_fd file);
  // After spill(): waits until the file is there (true) or the stream is
  // cancelled (false).
  bool await_file();

  // Reads up to len bytes, waiting for them: the count, 0 at the end after
  // finish() (of the file, once spilled), -1 after cancel() or when the file
  // cannot be read.
  ssize_t read(void *buf, std::size_t len);

 private:
  body_stream() = default;

  std::unique_ptr<unsigned char[]> buf_;
  std::mutex mutex_;
  std::condition_variable readable_;  // the reader waits here for bytes
  std::condition_variable writable_;  // the download waits here for room
  std::condition_variable file_ready_;  // a spilled reader waits here for the file
  std::size_t head_ = 0;              // the next byte to read
  std::size_t count_ = 0;             // bytes held
  std::atomic<uint64_t> length_{0};
  std::atomic<uint64_t> received_{0};
  std::atomic<bool> digest_expected_{true};
  uint64_t held_total_ = 0;  // bytes that went into the buffer: where the file takes over
  unique_fd file_;           // the archive's file, once a spilled stream has it
  bool spilled_ = false;
  bool resumed_ = false;     // resume_from() has been called
  bool finished_ = false;
  bool cancelled_ = false;
  bool closed_ = false;
  bool reader_waiting_ = false;
  bool writer_waiting_ = false;
};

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
  // version_dir and prefix as for open_tar_reader, archive the name a
  // failure to open it is reported by. False when no directory, thread or
  // memory could be had: then nothing streams.
  bool start(const char *staging_dir, const char *fallback_dir, const char *subject, const work_owner &self,
             const char *version_dir, const char *prefix, const char *archive, bool progress);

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
