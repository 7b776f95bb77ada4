// A tar archive unpacked while it arrives: the thread that runs the writer
// on the stream the download fills.
#include "install_stream.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <new>
#include <string>
#include <unistd.h>

#include "core.hpp"
#include "install_ring.hpp"
#include "install_tar.hpp"
#include "install_unpack.hpp"
#include "masked_thread.hpp"
#include "raii.hpp"
#include "testing.hpp"

namespace zel {

namespace {

// Thrown by the writer's progress function once the caller's has failed:
// the writer ends as it does when a callback throws.
struct reporting_stopped {};

// Unpackings held back at the bound, for testing::held_unpackings().
std::atomic<unsigned> s_held{0};

// The reader of an archive whose digest is not known yet, held to what the
// staging directory may take: once the entries it has delivered count more
// than the bytes received allow, the stream spills, and the reader waits
// until the transfer is complete and its digest has matched before it
// delivers more, from the file. It never waits again.
class held_reader final : public block_source {
 public:
  held_reader(std::shared_ptr<block_source> inner, std::shared_ptr<byte_stream> stream)
      : inner_(std::move(inner)), stream_(std::move(stream)) {}

  bool next(block &b) override {
    if (stopped_) return false;
    // A block that ends the entries is not delivered, and counts nothing.
    const bool more = inner_->next(b);
    if (!more || !held_ || !stream_->digest_expected()) return more;
    staged_ += b.len + (b.begins ? k_staging_entry_charge : 0);
    if (staged_ <= k_staging_ratio * stream_->received() + k_staging_margin) return more;
    held_ = false;
    ++s_held;
    stream_->spill();
    // Cancelled: the archive was not the right one, or the transfer failed.
    // The block is not delivered, and nothing after it.
    stopped_ = !stream_->await_file();
    return !stopped_;
  }
  bool rewind() override { return false; }
  bool last_reports_100() const override { return inner_->last_reports_100(); }
  // The inner reader cancels the stream, which ends a wait here as well.
  void interrupt() override { inner_->interrupt(); }

 private:
  std::shared_ptr<block_source> inner_;
  std::shared_ptr<byte_stream> stream_;
  uint64_t staged_ = 0;  // what the blocks delivered count against the bound
  bool held_ = true;     // the bound still applies
  bool stopped_ = false;
};

}  // namespace

// What the unpacking's thread shares with the calling thread.
struct streamed_unpacking::job {
  std::shared_ptr<byte_stream> stream;
  unique_fd base;
  tar_compression compression = tar_compression::gzip;
  std::string version_dir;
  std::string prefix;
  std::string archive;
  bool progress = false;

  std::mutex mutex;
  std::condition_variable changed;  // a report queued, or the unpacking ended
  std::deque<double> reports;       // entries' reports not made yet
  bool reporting_stopped = false;   // the caller's function failed: the writer is to stop
  bool done = false;
  bool ok = false;
  char error[2048] = "";       // what the unpacking recorded
  char first_file[2048] = "";  // the writer's first file entry
};

bool streamed_unpacking::start(const char *staging_dir, const char *fallback_dir, const char *subject,
                               const work_owner &self, tar_compression compression, const char *version_dir,
                               const char *prefix, const char *archive, bool progress, std::size_t capacity) {
  try {
    cancel();
    following_ = broken_ = false;
    fed_ = 0;
    job_.reset();
    if (!work_.create_staging(staging_dir, subject, self)) {
      if (!fallback_dir || !work_.create_staging(fallback_dir, subject, self)) return false;
      staging_dir = fallback_dir;
    }
    std::snprintf(staging_dir_, sizeof staging_dir_, "%s", staging_dir);
    std::snprintf(subject_, sizeof subject_, "%s", subject);
    self_ = self;
    compression_ = compression;
    capacity_ = capacity;
    version_dir_ = version_dir;
    prefix_ = prefix;
    archive_ = archive;
    progress_ = progress;
    return launch();
  } catch (...) {
    return false;
  }
}

// A job of its own for the staging directory, and its thread.
bool streamed_unpacking::launch() {
  try {
    auto j = std::make_shared<job>();
    j->stream = byte_stream::create(capacity_);
    j->base.reset(fcntl(work_.fd(), F_DUPFD_CLOEXEC, 0));
    if (!j->stream || !j->base) return false;
    j->compression = compression_;
    j->version_dir = version_dir_;
    j->prefix = prefix_;
    j->archive = archive_;
    j->progress = progress_;
    j->stream->expect_digest(bounded_);
    if (!start_masked_thread(thread_, [j] { run(*j); })) return false;
    job_ = std::move(j);
    return true;
  } catch (...) {
    return false;
  }
}

// The writer's progress function: the report waits for the calling thread.
// Once the caller's own function has failed, it stops the writer as a
// failing callback does.
void streamed_unpacking::queue_report(void *self, double percent, double) {
  auto *j = static_cast<job *>(self);
  std::lock_guard lock(j->mutex);
  if (j->reporting_stopped) throw reporting_stopped{};
  j->reports.push_back(percent);
  j->changed.notify_one();
}

void streamed_unpacking::run(job &j) {
  bool ok = false;
  {
    error_redirect redirect(j.error, sizeof j.error);
    open_failure failure;
    std::shared_ptr<block_source> reader =
        open_tar_stream_reader(j.stream, j.compression, j.version_dir.c_str(), j.prefix.c_str(), &failure);
    if (reader) {
      try {
        reader = std::make_shared<held_reader>(std::move(reader), j.stream);
      } catch (...) {
        reader = nullptr;
      }
    }
    // Half the ring of an unpacking from a file: the download's buffers
    // live beside it, and the reader seldom runs far ahead of the network.
    std::shared_ptr<block_ring> ring = reader ? block_ring::create(std::move(reader), k_block_count / 2) : nullptr;
    if (!ring) {
      record_open_failure(j.archive.c_str(), failure);
    } else {
      unpack_writer writer(j.version_dir.c_str());
      ok = writer.run(*ring, j.base.get(), j.progress ? queue_report : nullptr, &j);
      std::snprintf(j.first_file, sizeof j.first_file, "%s", writer.first_file());
    }
  }
  // What arrives from now on is no longer read.
  j.stream->close();
  std::lock_guard lock(j.mutex);
  j.ok = ok;
  j.done = true;
  j.changed.notify_one();
}

void streamed_unpacking::on_response(void *self, long status, long long length) {
  auto &s = *static_cast<streamed_unpacking *>(self);
  if (!s.job_ || s.broken_) return;
  // Only the body of a 200 of known length that begins the file is
  // followed: its entries' shares are known. Any other answer's body (an
  // error page) never reaches the unpacking; a resumed answer's body
  // continues the one followed.
  if (status == 206) return;
  s.following_ = status == 200 && length > 0 && s.fed_ == 0;
  if (s.following_) {
    s.job_->stream->set_length(static_cast<uint64_t>(length));
  } else if (status == 200) {
    s.broken_ = true;
    s.cancel();
  }
}

void streamed_unpacking::on_body(void *self, const void *data, std::size_t len) {
  auto &s = *static_cast<streamed_unpacking *>(self);
  if (!s.following_ || s.broken_) return;
  s.job_->stream->push(data, len);
  s.fed_ += len;
}

void streamed_unpacking::on_restart(void *self) {
  auto &s = *static_cast<streamed_unpacking *>(self);
  s.following_ = false;
  if (!s.job_ || s.broken_ || s.fed_ == 0) return;
  // The file takes the body again from its start: so does the tree, in a
  // staging directory made afresh.
  s.cancel();
  s.work_.discard();
  s.fed_ = 0;
  if (!s.work_.create_staging(s.staging_dir_, s.subject_, s.self_) || !s.launch()) s.broken_ = true;
}

void streamed_unpacking::expect_digest(bool expected) {
  bounded_ = expected;
  if (job_) job_->stream->expect_digest(expected);
}

void streamed_unpacking::narrow() {
  capacity_ = byte_stream::k_capacity;
  if (job_) job_->stream->narrow();
}

double streamed_unpacking::waited() const { return job_ ? job_->stream->waited() : 0.0; }

void streamed_unpacking::transfer_checked(const char *path) {
  if (job_) job_->stream->resume_from(unique_fd(open(path, O_RDONLY | O_CLOEXEC)));
}

bool streamed_unpacking::following() const { return job_ && !broken_ && fed_ > 0; }

bool streamed_unpacking::finish(zel_progress_cb progress_cb, void *user_data) {
  job &j = *job_;
  j.stream->finish();
  bool callback_failed = false;
  {
    std::unique_lock lock(j.mutex);
    for (;;) {
      j.changed.wait(lock, [&j] { return j.done || !j.reports.empty(); });
      if (j.reports.empty()) break;
      const double percent = j.reports.front();
      j.reports.pop_front();
      if (callback_failed || !progress_cb) continue;
      lock.unlock();
      try {
        progress_cb(user_data, percent, 0.0);
      } catch (...) {
        callback_failed = true;
      }
      lock.lock();
      if (callback_failed) j.reporting_stopped = true;
    }
  }
  thread_.join();
  if (callback_failed) {
    set_error("Progress callback failed");
    return false;
  }
  if (!j.ok) {
    set_error("%s", j.error);
    return false;
  }
  return true;
}

unsigned testing::held_unpackings() { return s_held.load(); }

const char *streamed_unpacking::first_file() const { return job_ ? job_->first_file : ""; }

void streamed_unpacking::cancel() {
  if (!thread_.joinable()) return;
  job_->stream->cancel();
  {
    std::lock_guard lock(job_->mutex);
    job_->reporting_stopped = true;
  }
  thread_.join();
}

}  // namespace zel
