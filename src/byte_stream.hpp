// The bytes of an archive as its readers take them. Compressed, they come
// from the archive's file or from a byte_stream that a download fills while
// it arrives (archive_input hides which); decoded, they come from a decoder
// (gzip, xz) as runs of the plain archive (byte_decoder). A decoder knows
// only the input it reads, and the tar reader only the decoder it pulls
// from; neither knows of downloads, files being made or the disk.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <sys/types.h>

#include "raii.hpp"

namespace zel {

// The bytes of one response body between the download (the producer, on
// the calling thread) and the archive's decoder (the consumer, on a thread
// of the call). It holds at most its capacity: a reader that falls behind
// makes the download wait, so memory stays bounded whatever the link's
// speed.
class byte_stream {
 public:
  // 256 KiB: twice the decoders' read; 512 KiB and 1 MiB measured no faster
  // at 40 and 100 MB/s or unpaced.
  static constexpr std::size_t k_capacity = 256 * 1024;

  // Null when there is no memory for the buffer. A larger capacity lets the
  // download run that far ahead of the reader, until narrow().
  static std::shared_ptr<byte_stream> create(std::size_t capacity = k_capacity);

  // From now on the stream holds at most k_capacity: pushes wait until the
  // reader has brought what it holds down to that, and a larger buffer is
  // then given back. Called by the producer.
  void narrow();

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
  // The seconds push() has spent waiting for room, in all.
  double waited() const { return static_cast<double>(waited_ns_.load()) / 1e9; }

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
  explicit byte_stream(std::size_t capacity) : size_(capacity), limit_(capacity) {}
  // With the mutex held: a buffer larger than the limit is replaced by one
  // of the limit's size once what it holds fits (when there is memory).
  void shrink_to_limit();

  std::unique_ptr<unsigned char[]> buf_;
  std::size_t size_;   // of buf_
  std::size_t limit_;  // the most it holds
  std::mutex mutex_;
  std::condition_variable readable_;  // the reader waits here for bytes
  std::condition_variable writable_;  // the download waits here for room
  std::condition_variable file_ready_;  // a spilled reader waits here for the file
  std::size_t head_ = 0;              // the next byte to read
  std::size_t count_ = 0;             // bytes held
  std::atomic<uint64_t> length_{0};
  std::atomic<uint64_t> received_{0};
  std::atomic<int64_t> waited_ns_{0};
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

// Where a decoder reads an archive's compressed bytes: the archive's file,
// or a byte_stream that is still being filled.
class archive_input {
 public:
  // The archive at path, only when it is a regular file (the open never
  // waits on a FIFO at the name); false when it cannot be opened.
  bool open(const char *path);
  // An archive arriving through stream, whose length has been announced.
  void open(std::shared_ptr<byte_stream> stream);

  // Reads up to len bytes: the count, 0 at the end, -1 on a read error (or
  // once the stream is cancelled).
  ssize_t read(void *buf, std::size_t len);
  // The archive's length: the file's size, or the stream's announced
  // length.
  uint64_t size() const;
  // The share of the archive a decoder has consumed, in percent, when
  // unconsumed bytes of what it read are still in its buffer.
  double percent(uint64_t unconsumed) const;
  // Starts again at the first byte; false for a stream, which cannot.
  bool rewind();
  // A read waiting for an arriving archive gives up.
  void interrupt();

 private:
  unique_fd fd_;
  std::shared_ptr<byte_stream> stream_;
  uint64_t size_ = 0;
  uint64_t read_ = 0;  // bytes read since the start
};

// A decoder's output: the plain archive, in runs, in order.
class byte_decoder {
 public:
  virtual ~byte_decoder() = default;
  // The next run in *out (valid until the next call): its length, 0 once
  // the compressed input has ended where a stream may end and every check
  // passed, -1 for damage or a read error.
  virtual ssize_t produce(const unsigned char **out) = 0;
  // The share of the compressed input consumed so far, in percent.
  virtual double percent() const = 0;
  // Starts again at the first byte; false when the input cannot.
  virtual bool rewind() = 0;
  // A produce() waiting for an arriving archive gives up.
  virtual void interrupt() = 0;
  // Why the input was refused beyond being damaged, as a clause for a
  // message ("the xz stream needs ..."); empty otherwise.
  virtual const char *refusal() const { return ""; }
};

}  // namespace zel
