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
// The archive is the release's Windows x64 ZIP build, or its Linux x64
// tar.gz build when the library was built for linux-x64; everything but the
// reader is the same for both. A fresh tar.gz download is unpacked while it
// arrives (install_stream.hpp), into a staging directory made before the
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
#include "install_ring.hpp"
#include "install_stream.hpp"
#include "install_tar.hpp"
#include "install_unpack.hpp"
#include "install_work.hpp"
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

// The names of one release, each made once from the canonical version V
// and the platform P the library installs (win-x64: ZIP, linux-x64: tar.gz).
struct release_names {
  bool tar;                   // a tar.gz archive rather than a ZIP one
  const char *version;        // V
  char archive[1024];         // R/downloads/<archive_name>
  char archive_name[136];     // node-V-P.zip or node-V-P.tar.gz
  char url_path[256];         // /V/<archive_name>, below the release directory
  char prefix[256];           // the archive's top directory, node-V-P/
  char staging_subject[128];  // the archive's name without its extension
};

void make_release_names(const char *ver, release_names *names) {
  names->tar = installs_linux_archives();
  names->version = ver;
  const char *platform = names->tar ? "linux-x64" : "win-x64";
  const char *extension = names->tar ? "tar.gz" : "zip";
  std::snprintf(names->staging_subject, sizeof names->staging_subject, "node-%s-%s", ver, platform);
  std::snprintf(names->archive_name, sizeof names->archive_name, "%s.%s", names->staging_subject, extension);
  std::snprintf(names->archive, sizeof names->archive, "%s%cdownloads%c%s", s_storage_dir, '/', '/',
                names->archive_name);
  std::snprintf(names->url_path, sizeof names->url_path, "/%s/%s", ver, names->archive_name);
  std::snprintf(names->prefix, sizeof names->prefix, "%s/", names->staging_subject);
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

// The download step: fetches the release archive under a temporary name,
// *temp, where it stays for the publisher below once the response is a
// complete 200; streamed, when given, follows the body.
int download_archive(const release_names &names, const char *downloads, const work_owner &self,
                     zel_progress_cb progress_cb, void *user_data, temp_file *temp, streamed_unpacking *streamed,
                     verification_record *verified) {
  // A part that an earlier call kept is continued.
  part_record part;
  const bool resuming = temp->adopt_part(downloads, names.archive_name, self, &part);
  if (!resuming && !temp->create(downloads, names.archive_name, self)) {
    // As the downloader reports a destination it cannot open; no request is made.
    set_error("fopen failed for %s", names.archive);
    return -1;
  }
  // Whatever fails, what arrived of the archive stays for the next call.
  bool part_kept = resuming;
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
  expected_digest expected;
  if (fetch_expected_digest(names.version, names.archive_name, &expected) != 0) return -1;
  *verified = expected.record;
  // An archive that will not be checked is not held back for its digest.
  if (streamed) streamed->expect_digest(expected.known);
  const body_observer observer{streamed_unpacking::on_response, streamed_unpacking::on_body,
                               streamed_unpacking::on_restart, streamed};
  part_kept = false;
  if (download_verified({urls.list, urls.count}, temp->path(), progress_cb, user_data, expected, names.archive,
                        streamed ? &observer : nullptr, resuming ? &part : nullptr, &part_kept) != 0) {
    name_archive_in_error(temp->path(), names.archive);
    return -1;
  }
  return 0;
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
  std::shared_ptr<block_source> reader = names.tar ? open_tar_reader(source, version_dir, names.prefix)
                                                  : open_zip_reader(source, version_dir, names.prefix);
  std::shared_ptr<block_ring> ring = reader ? block_ring::create(std::move(reader)) : nullptr;
  if (!ring) {
    if (names.tar) {
      set_error("Failed to open archive: %s", names.archive);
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

// Whether a fresh tar.gz download is unpacked while it arrives (on unless a
// test or benchmark turns it off through the seam).
bool s_streaming = true;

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
  storage_path(versions, sizeof versions, "versions");
  storage_path(downloads, sizeof downloads, "downloads");
  release_names names;
  make_release_names(ver, &names);

  const work_owner self = current_owner();
  remove_leftovers(downloads, names.archive_name, names.staging_subject, self);
  remove_leftovers(versions, names.archive_name, names.staging_subject, self);

  // The staging directory may have to be made in R/versions.
  const bool versions_made = stat(versions, &st) != 0;
  // Staged in R/downloads when R/versions shares its file system, else in
  // R/versions itself; a rename that finds the two apart after all (a bind
  // mount) stages again in R/versions, having reported every entry once.
  const char *staging_dir = nullptr;
  auto choose_staging = [&] {
    mkdir_p(versions);
    if (!staging_dir) staging_dir = same_file_system(downloads, versions) ? downloads : versions;
  };

  // Whatever stands under the archive's name is taken as the archive.
  temp_file downloaded;
  const char *source = names.archive;
  // A fresh tar.gz download is unpacked while it arrives, into a staging
  // directory made before the request.
  streamed_unpacking streamed;
  verification_record verified;
  // A kept archive checked against its own record is hashed while it is
  // unpacked, and confirmed before it is published.
  kept_digest_check kept_check;
  if (stat(names.archive, &st) != 0) {
    if (offline_without_archive(ver)) return -1;
    bool streaming = false;
    // Nothing is streamed where something is in the way already.
    if (names.tar && s_streaming && (choose_staging(), lstat(version_dir, &st) != 0)) {
      streaming = streamed.start(staging_dir, staging_dir != versions ? versions : nullptr, names.staging_subject,
                                 self, version_dir, names.prefix, names.archive, progress_cb != nullptr);
      if (streaming && std::strcmp(streamed.staged_in(), versions) == 0) staging_dir = versions;
    }
    if (download_archive(names, downloads, self, progress_cb, user_data, &downloaded,
                         streaming ? &streamed : nullptr, &verified) != 0) {
      return -1;
    }
    if (!downloaded.empty()) source = downloaded.path();
    if (streaming && !streamed.following()) {
      // The answer could not be followed: it is unpacked from its file.
      streamed.cancel();
      streamed.work().discard();
    }
  } else if (verify_kept_archive(ver, names.archive_name, names.archive, &verified, &kept_check) != 0) {
    return -1;
  }

  choose_staging();
  // A fresh download takes its name while it is unpacked, and keeps it
  // whatever the unpacking's outcome, as a kept archive does.
  archive_publisher publisher;
  if (streamed.following()) {
    // The transfer is complete and its digest matched: the entries unpacked
    // meanwhile are reported, then the rest as they are made.
    streamed.transfer_checked(downloaded.path());
    publisher.start(&downloaded, names.archive, downloads);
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
        if (staging_dir == versions) {
          set_error("Failed to extract: %s", version_dir);
          return -1;
        }
        staging_dir = versions;
        source = downloaded.empty() ? names.archive : downloaded.path();
        break;
    }
  }
  std::shared_ptr<block_ring> ring = open_archive(source, version_dir, names);
  if (!downloaded.empty()) publisher.start(&downloaded, names.archive, downloads);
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
    bool staged = work.create_staging(staging_dir, names.staging_subject, self);
    if (!staged && staging_dir != versions) {
      // R/downloads refuses it; R/versions itself may not.
      staging_dir = versions;
      staged = work.create_staging(staging_dir, names.staging_subject, self);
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
        if (staging_dir == versions || !ring->source().rewind()) {
          set_error("Failed to extract: %s", version_dir);
          return -1;
        }
        staging_dir = versions;
        break;
    }
  }
}

}  // namespace

void testing::set_streaming(bool enabled) { s_streaming = enabled; }

}  // namespace zel

extern "C" int zel_install(const char *version, zel_progress_cb progress_cb, void *user_data) {
  return zel::guarded(-1, [&] { return zel::install(version, progress_cb, user_data); });
}
