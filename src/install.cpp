// zel_install: a version's release archive is downloaded into R/downloads
// unless a file of its name is there already, and unpacked into
// R/versions/V without the archive's top directory.
//
// Work in progress never looks finished. The archive is downloaded under a
// temporary name and gets its own name only after a complete 200 response;
// the version is unpacked into a staging directory on the version
// directory's own file system (in R/downloads, outside the installed
// listing's sight, when R/versions shares its file system, else in
// R/versions itself under a temporary name), and appears as R/versions/V
// through one rename once every entry is in place. Nothing is ever unpacked
// in place. A process killed at any point leaves either no version or a
// complete one, and never an archive cut short under its final name.
// Temporary names carry their maker's identity, so a later installation of
// the same version removes them once the maker has certainly ended, and
// leaves a live process's work alone.
//
// A download that ends early keeps what arrived as a part (download_part.hpp,
// install_work.hpp), which the next installation of the version continues;
// offline (KESTAVOR_ZEL_OFFLINE=1) only a kept archive is installed, checked
// against the record it was kept with when no checksum list can be had
// (sums.hpp), its digest computed while it is unpacked and confirmed before
// the version appears.
//
// The archive is the release's Windows x64 ZIP build, or, when the library
// was built for linux-x64, its Linux x64 .tar.xz or .tar.gz build, as
// install_format.hpp chooses (a kept archive of either format first, then
// the format chosen, then the other where the release lacks it); everything
// but the reader is the same for all. A fresh tar download is unpacked while
// it arrives (install_stream.hpp), into a staging directory made before the
// request; the staged tree is renamed into place only once the transfer is
// complete and its digest has matched, exactly as an unpacking of the file.
//
// Every rule about destination paths (the mode of ZIP paths containing
// "node", mkdir_p's 1023-byte limit, the paths in messages) is applied to
// the final path R/versions/V/<name>, wherever the bytes are staged.
//
// What a rename publishes is durable before the rename, and the rename
// itself after it: the downloaded archive is synced before it takes its
// name and R/downloads after (on a thread of its own while the archive is
// unpacked, its writeback having been started as it arrived); the staged
// tree is made durable with one syncfs of its file system (each large
// file's writeback having been started as it was written, and the file
// system synced every 16 MiB on the way), and R/versions is synced
// after the rename (R too when R/versions was made by this call). A power
// cut at any moment leaves no version and no archive that is not whole.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <thread>
#include <sys/stat.h>
#include <unistd.h>

#include "core.hpp"
#include "download.hpp"
#include "fs.hpp"
#include "install_format.hpp"
#include "install_ring.hpp"
#include "install_stream.hpp"
#include "install_tar.hpp"
#include "install_unpack.hpp"
#include "install_work.hpp"
#include "install_xz.hpp"
#include "install_zip.hpp"
#include "installed.hpp"
#include "kestavor-zel.h"
#include "masked_thread.hpp"
#include "raii.hpp"
#include "release_url.hpp"
#include "sums.hpp"
#include "testing.hpp"
#include "version.hpp"

namespace zel {

namespace {

// The archive kinds a release is installed from: a win-x64 build's ZIP
// archive, a linux-x64 build's .tar.gz or .tar.xz.
enum class archive_format { zip, tar_gz, tar_xz };

// The names of one release archive, each made once from the canonical
// version V, the platform P the library installs and the format.
struct release_names {
  archive_format format;
  const char *version;        // V
  char archive[1024];         // R/downloads/<archive_name>
  char archive_name[136];     // node-V-P.zip, node-V-P.tar.gz or node-V-P.tar.xz
  char url_path[256];         // /V/<archive_name>, below the release directory
  char prefix[256];           // the archive's top directory, node-V-P/
  char staging_subject[128];  // the archive's name without its extension

  bool tar() const { return format != archive_format::zip; }
  tar_compression compression() const {
    return format == archive_format::tar_xz ? tar_compression::xz : tar_compression::gzip;
  }
};

void make_release_names(const char *ver, archive_format format, release_names *names) {
  names->format = format;
  names->version = ver;
  const char *platform = names->tar() ? "linux-x64" : "win-x64";
  const char *extension = format == archive_format::zip      ? "zip"
                          : format == archive_format::tar_gz ? "tar.gz"
                                                             : "tar.xz";
  std::snprintf(names->staging_subject, sizeof names->staging_subject, "node-%s-%s", ver, platform);
  std::snprintf(names->archive_name, sizeof names->archive_name, "%s.%s", names->staging_subject, extension);
  std::snprintf(names->archive, sizeof names->archive, "%s%cdownloads%c%s", s_storage_dir, '/', '/',
                names->archive_name);
  std::snprintf(names->url_path, sizeof names->url_path, "/%s/%s", ver, names->archive_name);
  std::snprintf(names->prefix, sizeof names->prefix, "%s/", names->staging_subject);
}

// The archives of a release that an installation may use, in the order it
// looks for them: a win-x64 build's ZIP archive alone; for linux-x64, the
// format the plan downloads first, then the other. The first `downloadable`
// are the ones it may download: the other format is the fallback for a
// release or mirror that lacks the first, unless the .tar.gz was forced.
struct release_archives {
  release_names names[2];
  std::size_t count = 0;
  std::size_t downloadable = 0;
};

void make_release_archives(const char *ver, archive_preference preference, format_plan plan, release_archives *out) {
  if (!installs_linux_archives()) {
    make_release_names(ver, archive_format::zip, &out->names[0]);
    out->count = out->downloadable = 1;
    return;
  }
  const bool gz_first = plan == format_plan::gz;
  make_release_names(ver, gz_first ? archive_format::tar_gz : archive_format::tar_xz, &out->names[0]);
  make_release_names(ver, gz_first ? archive_format::tar_xz : archive_format::tar_gz, &out->names[1]);
  out->count = 2;
  out->downloadable = preference == archive_preference::gz ? 1 : 2;
}

// The archive of the release kept in R/downloads, whichever of its names
// stands there (the first in the order of trying when several do); null
// when none.
const release_names *kept_archive(const release_archives &archives) {
  struct stat st;
  for (std::size_t i = 0; i < archives.count; ++i) {
    if (stat(archives.names[i].archive, &st) == 0) return &archives.names[i];
  }
  return nullptr;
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

// Makes the temporary file an archive is downloaded into; false, as the
// downloader reports a destination it cannot open, when it cannot be made.
bool create_download(const release_names &names, const char *downloads, const work_owner &self, temp_file *temp) {
  if (temp->create(downloads, names.archive_name, self)) return true;
  set_error("fopen failed for %s", names.archive);
  return false;
}

// What follows an archive's body beside its digest: the watch on its
// rate, and the streamed unpacking when there is one. The watch sees each
// block before the unpacking can hold the download back.
struct body_followers {
  transfer_watch *watch;
  streamed_unpacking *streamed;

  static void on_response(void *self, long status, long long length) {
    auto *f = static_cast<body_followers *>(self);
    f->watch->on_response(status, length);
    if (f->streamed) streamed_unpacking::on_response(f->streamed, status, length);
  }
  static void on_body(void *self, const void *data, std::size_t len) {
    auto *f = static_cast<body_followers *>(self);
    f->watch->on_body(len);
    if (f->watch->abandon()) return;
    // The probe is over: the stream goes back to its usual size.
    if (f->watch->settle() && f->streamed) f->streamed->narrow();
    if (f->streamed) streamed_unpacking::on_body(f->streamed, data, len);
  }
  static void on_restart(void *self) {
    auto *f = static_cast<body_followers *>(self);
    if (f->streamed) streamed_unpacking::on_restart(f->streamed);
  }
  static bool abandon(void *self) { return static_cast<body_followers *>(self)->watch->abandon(); }
};

// The download step: fetches the release archive under a temporary name,
// *temp (made already, or made here; part, when given, the record of the
// kept part it has adopted, which the download continues), where it stays
// for the publisher below once the response is a complete 200; streamed,
// when given, follows the body, and watch watches it. Whatever fails, what
// arrived of the archive stays for the next call as a kept part. 0,
// k_not_found (a 404: the release or mirror lacks the archive), k_abandoned
// (the watch found the other format faster) or -1, each failure recorded.
int download_archive(const release_names &names, const expected_digest &expected, const char *downloads,
                     const work_owner &self, zel_progress_cb progress_cb, void *user_data, temp_file *temp,
                     const part_record *part, streamed_unpacking *streamed, transfer_watch *watch) {
  if (temp->empty() && !create_download(names, downloads, self, temp)) return -1;
  bool part_kept = part != nullptr;
  struct part_keeper {
    temp_file *temp;
    const char *downloads;
    const char *subject;
    const bool *kept;
    ~part_keeper() {
      if (*kept) temp->keep_part(downloads, subject);
    }
  } keeper{temp, downloads, names.archive_name, &part_kept};
  release_urls urls;
  if (!release_url_list(&urls, "%s", names.url_path)) return -1;
  // An archive that will not be checked is not held back for its digest.
  if (streamed) streamed->expect_digest(expected.known);
  body_followers followers{watch, streamed};
  const body_observer observer{body_followers::on_response, body_followers::on_body, body_followers::on_restart,
                               &followers, body_followers::abandon};
  part_kept = false;
  const int rc = download_verified({urls.list, urls.count}, temp->path(), progress_cb, user_data, expected,
                                   names.archive, &observer, part, &part_kept);
  if (rc == k_downloaded) return 0;
  if (rc == k_abandoned) return k_abandoned;
  name_archive_in_error(temp->path(), names.archive);
  return rc == k_not_found ? k_not_found : -1;
}

// Offline, only a kept archive can be installed: true, with "No kept
// archive for %s (offline)" recorded, when there is none to install.
bool offline_without_archive(const char *version) {
  if (!offline()) return false;
  set_error("No kept archive for %s (offline)", version);
  return true;
}

// Gives a complete download the archive's name, on a thread of its own while
// the unpacking reads it, so that the disk writes the archive back while it
// is being unpacked: its data is synced before the rename, and R/downloads
// after it. Without a thread, on the caller's at once. A download whose sync
// or rename fails stays under its temporary name for this call.
class archive_publisher {
 public:
  archive_publisher() = default;
  archive_publisher(const archive_publisher &) = delete;
  archive_publisher &operator=(const archive_publisher &) = delete;
  ~archive_publisher() { finish(); }

  void start(temp_file *temp, const char *archive, const char *downloads) {
    job_ = std::make_shared<job>();
    temp_ = temp;
    std::snprintf(job_->temp, sizeof job_->temp, "%s", temp->path());
    std::snprintf(job_->archive, sizeof job_->archive, "%s", archive);
    std::snprintf(job_->downloads, sizeof job_->downloads, "%s", downloads);
    if (!start_masked_thread(thread_, [j = job_] { publish(*j); })) publish(*job_);
  }

  // Waits until the archive has its name, or has failed to get it.
  void finish() {
    if (thread_.joinable()) thread_.join();
    if (job_ && job_->renamed) temp_->placed();
    job_.reset();
  }

 private:
  // Owned from the heap and shared with the thread.
  struct job {
    char temp[1024];
    char archive[1024];
    char downloads[1024];
    bool renamed = false;
  };

  static void publish(job &j) {
    if (durability_enabled()) {
      unique_fd fd(open(j.temp, O_RDONLY | O_CLOEXEC));
      if (!fd || fdatasync(fd.get()) != 0) return;
    }
    if (rename(j.temp, j.archive) != 0) return;
    j.renamed = true;
    sync_dir_durable(j.downloads);
  }

  std::shared_ptr<job> job_;
  std::thread thread_;
  temp_file *temp_ = nullptr;
};

enum class commit_result { done, other_file_system, failed };

// Puts the staged tree in place as the version directory, never replacing
// anything. When another installation of the same version got there first,
// its directory stands and the staging directory is discarded.
commit_result commit(work_dir &work, const char *version_dir) {
  if (rename_noreplace(work.path(), version_dir)) {
    work.keep();
    return commit_result::done;
  }
  if (errno == EXDEV) return commit_result::other_file_system;
  return passes_installed_test(version_dir) ? commit_result::done : commit_result::failed;
}

// The archive's reader and the ring it fills; the open failure recorded
// when the archive cannot be read.
std::shared_ptr<block_ring> open_archive(const char *source, const char *version_dir, const release_names &names) {
  open_failure failure;
  std::shared_ptr<block_source> reader =
      names.tar() ? open_tar_reader(source, names.compression(), version_dir, names.prefix, &failure)
                  : open_zip_reader(source, version_dir, names.prefix);
  std::shared_ptr<block_ring> ring = reader ? block_ring::create(std::move(reader)) : nullptr;
  if (!ring) {
    if (names.tar()) {
      record_open_failure(names.archive, failure);
    } else {
      set_error("miniz failed to open zip archive: %s", names.archive);
    }
  }
  return ring;
}

bool same_file_system(const char *a, const char *b) {
  struct stat a_st;
  struct stat b_st;
  return stat(a, &a_st) == 0 && stat(b, &b_st) == 0 && a_st.st_dev == b_st.st_dev;
}

// When nothing can be unpacked: the entries are read as an unpacking would
// read them, and the first one that is not a directory fails, named by its
// final path ("Failed to extract: %s"); without one, the version directory
// is named.
int fail_unpacking(unpack_writer &writer, block_ring &ring, const char *version_dir, zel_progress_cb progress_cb,
                   void *user_data) {
  if (!writer.run(ring, -1, progress_cb, user_data)) return -1;
  set_error("Failed to extract: %s", version_dir);
  return -1;
}

// The end of an unpacking into work: the tree gets the record of how it was
// verified and is made durable, the archive has its name, then the tree
// becomes the version directory. A failure is recorded ("Failed to
// extract: %s" with first_file, else the version directory);
// other_file_system leaves nothing recorded.
commit_result put_in_place(work_dir &work, archive_publisher &publisher, const char *version_dir,
                           const char *first_file, const char *versions, bool versions_made,
                           const verification_record &verified) {
  // How the version was verified goes with it; a file system without user
  // extended attributes keeps no record.
  if (verified.text[0]) {
    set_extended_attribute(work.fd(), k_verified_attribute, verified.text, std::strlen(verified.text));
  }
  if (durability_enabled() && syncfs(work.fd()) != 0) {
    set_error("Failed to extract: %s", version_dir);
    return commit_result::failed;
  }
  // The archive has its name before the version appears.
  publisher.finish();
  const commit_result result = commit(work, version_dir);
  if (result == commit_result::done) {
    sync_dir_durable(versions);
    if (versions_made) sync_dir_durable(s_storage_dir);
  } else if (result == commit_result::failed) {
    set_error("Failed to extract: %s", first_file[0] ? first_file : version_dir);
  }
  return result;
}

// Whether a fresh tar download is unpacked while it arrives (on unless a
// test or benchmark turns it off through the seam).
bool s_streaming = true;

// Where a version is staged: in R/downloads when R/versions shares its file
// system, else in R/versions itself; a rename that finds the two apart
// after all (a bind mount) stages again in R/versions, having reported
// every entry once.
struct staging_place {
  const char *versions;
  const char *downloads;
  const char *dir = nullptr;

  void choose() {
    mkdir_p(versions);
    if (!dir) dir = same_file_system(downloads, versions) ? downloads : versions;
  }
};

// The last-error text as it stands, to be put back when a failure turns
// out to be none of the caller's business.
class saved_error {
 public:
  saved_error() { std::memcpy(text_, s_last_error, sizeof text_); }
  void restore() const { std::memcpy(s_last_error, text_, sizeof text_); }

 private:
  char text_[sizeof s_last_error];
};

// How a linux-x64 installation chooses its format: what it was told and
// what the root remembers, and the plan made of them.
struct format_choice {
  archive_preference preference = archive_preference::automatic;
  transfer_record record;
  format_plan plan = format_plan::xz;
};

// Downloads the release's archive: each of archives in turn, passing over
// one that the checksum list lacks, one that answers 404 while another is
// left to try, and a probed .tar.xz that the .tar.gz would beat; what the
// download saw of the link goes into *seen. A fresh tar archive is unpacked
// into streamed while it arrives, into a staging directory made before the
// request, unless something is in the way at version_dir already. The index of the archive
// downloaded, its file in temps at that index and how it is verified in
// *verified; -1 with the failure recorded ("No checksum for %s in %s"
// naming the .tar.gz when the list has none of them).
int fetch_release_archive(const release_archives &archives, const char *version_dir, staging_place &staging,
                          const work_owner &self, zel_progress_cb progress_cb, void *user_data, temp_file *temps,
                          streamed_unpacking &streamed, verification_record *verified, const format_choice &choice,
                          transfer_record *seen) {
  const std::size_t count = archives.downloadable;
  // A part that an earlier call kept, of either archive, is continued
  // before anything else is tried; what is not tried goes back as it was.
  part_record parts[2];
  bool resuming[2] = {false, false};
  for (std::size_t i = 0; i < count; ++i) {
    resuming[i] = temps[i].adopt_part(staging.downloads, archives.names[i].archive_name, self, &parts[i]);
  }
  struct parts_keeper {
    const release_archives &archives;
    const char *downloads;
    temp_file *temps;
    bool *resuming;
    ~parts_keeper() {
      for (std::size_t i = 0; i < archives.downloadable; ++i) {
        if (resuming[i]) temps[i].keep_part(downloads, archives.names[i].archive_name);
      }
    }
  } keeper{archives, staging.downloads, temps, resuming};
  // No request is made when the first archive could not be written, nor
  // when a mirror is invalid.
  if (!resuming[0] && !create_download(archives.names[0], staging.downloads, self, &temps[0])) return -1;
  release_urls urls;
  if (!release_url_list(&urls, "%s", archives.names[0].url_path)) return -1;
  const char *names[2];
  for (std::size_t i = 0; i < count; ++i) names[i] = archives.names[i].archive_name;
  expected_digest expected[2];
  const char *version = archives.names[0].version;
  if (fetch_expected_digests(version, names, count, expected) != 0) return -1;
  *verified = expected[0].record;
  const release_names *named = &archives.names[0];
  bool any_listed = false;
  for (std::size_t i = 0; i < count; ++i) {
    any_listed = any_listed || !expected[i].omitted;
    if (archives.names[i].format == archive_format::tar_gz) named = &archives.names[i];
    // An archive the list lacks is never asked for: its file goes at once,
    // a part of it too.
    if (expected[i].omitted && !temps[i].empty()) {
      unlink(temps[i].path());
      temps[i].placed();
      resuming[i] = false;
    }
  }
  if (!any_listed) {
    record_no_checksum(named->archive_name, expected[0]);
    return -1;
  }
  // The archives the list does not rule out: one with a kept part first,
  // then the rest in order; only a first that begins afresh is probed, and
  // should the other turn out to be missing after it was abandoned, it is
  // taken again as it is.
  struct attempt {
    std::size_t index;
    bool probing;
  };
  attempt attempts[3];
  std::size_t planned = 0;
  for (const bool with_part : {true, false}) {
    for (std::size_t i = 0; i < count; ++i) {
      if (expected[i].omitted || resuming[i] != with_part) continue;
      const bool probing = planned == 0 && !with_part && choice.plan == format_plan::probe &&
                           archives.names[i].format == archive_format::tar_xz;
      attempts[planned++] = {i, probing};
    }
  }
  const saved_error before;
  for (std::size_t k = 0; k < planned; ++k) {
    const std::size_t i = attempts[k].index;
    const release_names &names_i = archives.names[i];
    transfer_watch watch(attempts[k].probing, choice.record.xz_rate, resuming[i]);
    bool streaming = false;
    struct stat st;
    if (names_i.tar() && s_streaming && (staging.choose(), lstat(version_dir, &st) != 0)) {
      streaming = streamed.start(staging.dir, staging.dir != staging.versions ? staging.versions : nullptr,
                                 names_i.staging_subject, self, names_i.compression(), version_dir, names_i.prefix,
                                 names_i.archive, progress_cb != nullptr,
                                 attempts[k].probing ? k_probe_stream_capacity : byte_stream::k_capacity);
      if (streaming && std::strcmp(streamed.staged_in(), staging.versions) == 0) staging.dir = staging.versions;
    }
    // The part goes to the download, which keeps whatever it holds then.
    const part_record *part = resuming[i] ? &parts[i] : nullptr;
    resuming[i] = false;
    const int rc = download_archive(names_i, expected[i], staging.downloads, self, progress_cb, user_data,
                                    &temps[i], part, streaming ? &streamed : nullptr, &watch);
    if (rc == 0) {
      double rate = 0;
      bool exact = false;
      if (watch.link_rate(streaming ? streamed.waited() : 0.0, &rate, &exact)) {
        seen->link_rate = rate;
        seen->link_exact = exact;
      }
    }
    if (rc == 0 && streaming && streamed.following()) return static_cast<int>(i);
    if (streaming) {
      // Not followed (the answer could not be, or there is another archive
      // to try): what was unpacked goes.
      streamed.cancel();
      streamed.work().discard();
    }
    if (rc == 0) return static_cast<int>(i);
    if (rc == k_abandoned) attempts[planned++] = {i, false};
    if ((rc != k_not_found && rc != k_abandoned) || k + 1 == planned) return -1;
    before.restore();
  }
  return -1;
}

// What an installation learns for the next one's choice of format.
struct format_lesson {
  bool linux = false;  // a linux-x64 installation that got as far as its archives
  transfer_record before;  // the root's record when it began
  transfer_record seen;    // the link, when a download measured it
  xz_decode_tally decoded;  // the xz decoders' tally when it began
};

// Keeps what a successful installation learned: the link's rate, when its
// download measured one, and this machine's xz decoding rate, when it
// decoded enough of an .tar.xz to tell.
void remember(const format_lesson &lesson) {
  if (!lesson.linux) return;
  transfer_record record = lesson.before;
  if (lesson.seen.link_rate > 0) {
    record.link_rate = lesson.seen.link_rate;
    record.link_exact = lesson.seen.link_exact;
  }
  const xz_decode_tally now = xz_decoded();
  const uint64_t bytes = now.bytes - lesson.decoded.bytes;
  const double seconds = now.seconds - lesson.decoded.seconds;
  if (bytes >= k_xz_rate_sample && seconds > 0) record.xz_rate = static_cast<double>(bytes) / seconds;
  if (format_transfer_record(record) != format_transfer_record(lesson.before)) write_transfer_record(record);
}

int install_version(const char *version, zel_progress_cb progress_cb, void *user_data, format_lesson *lesson) {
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
  storage_path(versions, sizeof versions, "versions");
  storage_path(downloads, sizeof downloads, "downloads");
  format_choice choice;
  if (installs_linux_archives()) {
    if (!read_archive_preference(&choice.preference)) return -1;
    lesson->linux = true;
    choice.record = lesson->before = read_transfer_record();
    choice.plan = plan_format(choice.preference, choice.record);
  }
  release_archives archives;
  make_release_archives(ver, choice.preference, choice.plan, &archives);

  const work_owner self = current_owner();
  for (std::size_t i = 0; i < archives.count; ++i) {
    remove_leftovers(downloads, archives.names[i].archive_name, archives.names[i].staging_subject, self);
    remove_leftovers(versions, archives.names[i].archive_name, archives.names[i].staging_subject, self);
  }

  // The staging directory may have to be made in R/versions.
  const bool versions_made = stat(versions, &st) != 0;
  staging_place staging{versions, downloads};

  // Whatever stands under an archive's name is taken as the archive.
  temp_file fresh[2];
  temp_file *downloaded = &fresh[0];
  const release_names *names = kept_archive(archives);
  // A fresh tar download is unpacked while it arrives, into a staging
  // directory made before the request.
  streamed_unpacking streamed;
  verification_record verified;
  // A kept archive checked against its own record is hashed while it is
  // unpacked, and confirmed before it is published.
  kept_digest_check kept_check;
  if (!names) {
    if (offline_without_archive(ver)) return -1;
    const int chosen = fetch_release_archive(archives, version_dir, staging, self, progress_cb, user_data, fresh,
                                             streamed, &verified, choice, &lesson->seen);
    if (chosen < 0) return -1;
    names = &archives.names[chosen];
    downloaded = &fresh[chosen];
  } else if (verify_kept_archive(ver, names->archive_name, names->archive, &verified, &kept_check) != 0) {
    return -1;
  }
  const char *source = downloaded->empty() ? names->archive : downloaded->path();

  staging.choose();
  // A fresh download takes its name while it is unpacked, and keeps it
  // whatever the unpacking's outcome, as a kept archive does.
  archive_publisher publisher;
  if (streamed.following()) {
    // The transfer is complete and its digest matched: the entries unpacked
    // meanwhile are reported, then the rest as they are made.
    streamed.transfer_checked(downloaded->path());
    publisher.start(downloaded, names->archive, downloads);
    if (!streamed.finish(progress_cb, user_data)) return -1;
    switch (put_in_place(streamed.work(), publisher, version_dir, streamed.first_file(), versions, versions_made,
                         verified)) {
      case commit_result::done:
        return 0;
      case commit_result::failed:
        return -1;
      case commit_result::other_file_system:
        // Unpacked once more, from the archive's file, in R/versions.
        streamed.work().discard();
        progress_cb = nullptr;
        if (staging.dir == versions) {
          set_error("Failed to extract: %s", version_dir);
          return -1;
        }
        staging.dir = versions;
        source = downloaded->empty() ? names->archive : downloaded->path();
        break;
    }
  }
  std::shared_ptr<block_ring> ring = open_archive(source, version_dir, *names);
  if (!downloaded->empty()) publisher.start(downloaded, names->archive, downloads);
  // An unpacking that fails is the mismatch's failure when the kept
  // archive's digest does not match: the archive goes.
  const auto unpacking_failed = [&](int rc) { return kept_check.confirm() ? rc : -1; };
  if (!ring) return unpacking_failed(-1);
  unpack_writer writer(version_dir);

  // Another installation of the version may have finished meanwhile.
  // Anything else at the version's path (a plain file, a dangling link) is
  // in the way: nothing can be unpacked below it.
  if (lstat(version_dir, &st) == 0) {
    if (passes_installed_test(version_dir)) return 0;
    return unpacking_failed(fail_unpacking(writer, *ring, version_dir, progress_cb, user_data));
  }

  for (;;) {
    work_dir work;
    bool staged = work.create_staging(staging.dir, names->staging_subject, self);
    if (!staged && staging.dir != versions) {
      // R/downloads refuses it; R/versions itself may not.
      staging.dir = versions;
      staged = work.create_staging(staging.dir, names->staging_subject, self);
    }
    if (!staged) return unpacking_failed(fail_unpacking(writer, *ring, version_dir, progress_cb, user_data));
    if (!writer.run(*ring, work.fd(), progress_cb, user_data)) return unpacking_failed(-1);
    if (!kept_check.confirm()) return -1;
    switch (put_in_place(work, publisher, version_dir, writer.first_file(), versions, versions_made, verified)) {
      case commit_result::done:
        return 0;
      case commit_result::failed:
        return -1;
      case commit_result::other_file_system:
        work.discard();
        progress_cb = nullptr;
        if (staging.dir == versions || !ring->source().rewind()) {
          set_error("Failed to extract: %s", version_dir);
          return -1;
        }
        staging.dir = versions;
        break;
    }
  }
}

int install(const char *version, zel_progress_cb progress_cb, void *user_data) {
  format_lesson lesson;
  lesson.decoded = xz_decoded();
  const int rc = install_version(version, progress_cb, user_data, &lesson);
  if (rc == 0) remember(lesson);
  return rc;
}

}  // namespace

void testing::set_streaming(bool enabled) { s_streaming = enabled; }

}  // namespace zel

extern "C" int zel_install(const char *version, zel_progress_cb progress_cb, void *user_data) {
  return zel::guarded(-1, [&] { return zel::install(version, progress_cb, user_data); });
}
