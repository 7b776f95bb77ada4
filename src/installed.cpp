// The installed versions: the active version, the installed listing,
// activation and removal.
#include "installed.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

#include "core.hpp"
#include "fs.hpp"
#include "install_work.hpp"
#include "json.hpp"
#include "kestavor-zel.h"
#include "raii.hpp"
#include "version.hpp"

namespace zel {

void version_dir_path(char *out, std::size_t size, const char *version) {
  std::snprintf(out, size, "%s%cversions%c%s", s_storage_dir, '/', '/', version);
}

bool names_one_entry(const char *version) { return std::strchr(version, '/') == nullptr; }

bool passes_installed_test(const char *path) {
  struct stat st;
  return stat(path, &st) == 0 && (st.st_mode & S_IFDIR) != 0;
}

namespace {

// At most this many versions are listed; directories found beyond them are
// passed over without a word.
constexpr std::size_t k_max_listed = 256;
// "path" in the listing is cut to this many bytes.
constexpr std::size_t k_max_listed_path = 1023;

// One version directory found by the scan. The record keeps the whole
// directory name rather than its composed path: the path is composed from
// the R/versions/ prefix and the name while the listing is written, cut the
// same way, and the table stays a third of the size.
struct installed_entry {
  char name[64];        // the name cut to 63 bytes: "version" and the sort key
  char full_name[256];  // the whole name (at most NAME_MAX bytes), for "path"
  int32_t is_current;   // name equals the active version byte for byte
  semver_parts order;   // name parsed once, so the sort compares numbers
};

// Copies text into out, cut to size - 1 bytes, and terminates it.
void copy_cut(char *out, std::size_t size, const char *text) {
  const std::size_t n = strnlen(text, size - 1);
  std::memcpy(out, text, n);
  out[n] = '\0';
}

bool is_dot_entry(const char *name) {
  return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

// Fills table with the directories under R/versions, in the order the
// directory stream gives them, and returns how many. A versions directory
// that cannot be opened holds none.
std::size_t scan_versions(installed_entry *table, const char *active) {
  char versions[1024];
  storage_path(versions, sizeof versions, "versions");
  dir_ptr dir(opendir(versions));
  if (!dir) return 0;
  const int dir_fd = dirfd(dir.get());
  std::size_t count = 0;
  // Once the table is full nothing more can be stored, so the rest of the
  // stream is not read.
  while (count < k_max_listed) {
    const dirent *entry = readdir(dir.get());
    if (!entry) break;
    const char *name = entry->d_name;
    // The library's own work in progress (an installation staging here, a
    // removal on its way) is no version; every other name may be one.
    if (is_dot_entry(name) || is_work_name(name)) continue;
    // One status query per entry, following links: links to directories
    // count, dangling links and anything but a directory do not.
    struct stat st;
    if (fstatat(dir_fd, name, &st, 0) != 0 || !S_ISDIR(st.st_mode)) continue;
    installed_entry &record = table[count++];
    copy_cut(record.name, sizeof record.name, name);
    copy_cut(record.full_name, sizeof record.full_name, name);
    record.is_current = std::strcmp(record.name, active) == 0;
    parse_semver(record.name, &record.order);
  }
  return count;
}

const char *list_installed() {
  std::free(s_installed_json_buf);
  s_installed_json_buf = nullptr;

  char active[256];
  copy_cut(active, sizeof active, zel_get_current_version());

  // On the heap rather than the stack, which may be a small thread's: one
  // allocation per listing, none per entry.
  auto table = std::make_unique_for_overwrite<installed_entry[]>(k_max_listed);
  const std::size_t count = scan_versions(table.get(), active);

  const installed_entry *order[k_max_listed];
  for (std::size_t i = 0; i < count; ++i) order[i] = &table[i];
  std::sort(order, order + count, [](const installed_entry *a, const installed_entry *b) {
    return compare_semver_parts(a->order, b->order) > 0;
  });

  char path[2048];
  const std::size_t prefix =
      std::min<std::size_t>(std::snprintf(path, sizeof path, "%s%cversions%c", s_storage_dir, '/', '/'),
                            k_max_listed_path);

  json::output out;
  json::compact_writer &w = out.writer();
  w.StartArray();
  for (std::size_t i = 0; i < count; ++i) {
    const installed_entry &record = *order[i];
    const std::size_t name_len = std::strlen(record.full_name);
    const std::size_t path_len = std::min(prefix + name_len, k_max_listed_path);
    std::memcpy(path + prefix, record.full_name, path_len - prefix);
    w.StartObject();
    w.Key("version", 7);
    // A name (or its cut) that is not valid UTF-8 fails the whole listing.
    if (!out.string(record.name)) return k_empty_listing;
    w.Key("current", 7);
    w.Bool(record.is_current != 0);
    w.Key("path", 4);
    if (!w.String(path, static_cast<rapidjson::SizeType>(path_len))) return k_empty_listing;
    w.EndObject();
  }
  w.EndArray();
  s_installed_json_buf = out.release_text();
  return s_installed_json_buf;
}

// The "version" of the installed listing's first element, that is the
// newest installed version, into out; left empty when there is none.
void newest_installed(char *out, std::size_t size) {
  const char *listing = zel_list_installed_json();
  json::padded_text text(listing, std::strlen(listing));
  if (!text.data()) return;
  json::document doc;
  if (!doc.parse(text, text.size())) return;
  simdjson::dom::array versions;
  if (doc.root().get_array().get(versions) != simdjson::SUCCESS) return;
  for (simdjson::dom::element value : versions) {
    simdjson::dom::object element;
    if (value.get_object().get(element) != simdjson::SUCCESS) return;
    const char *name = json::string_member(element, "version");
    if (name) copy_cut(out, size, name);
    return;
  }
}

// The subject of the temporary links renamed over R/current.
constexpr const char k_link_subject[] = "current";

// Points the link at target by creating a new link under a temporary name
// beside it and renaming that over it, so a reader always finds either the
// old link or the new one, and a failure leaves the old one in place. The
// temporary name carries its maker's identity, so that a later activation
// removes it should the maker die before the rename. Messages name the
// link, never the temporary name.
int replace_current_link(const char *target, const char *link, const work_owner &self) {
  char temp[1024];
  if (!create_work_name(temp, sizeof temp, s_storage_dir, work_kind::link, k_link_subject, self,
                        [target](const char *path) { return symlink(target, path) == 0; })) {
    set_error("symlink failed: %s (%s -> %s)", std::strerror(errno), target, link);
    return -1;
  }
  if (rename(temp, link) != 0) {
    int err = errno;
    unlink(temp);
    // A directory at the link's name cannot be replaced by a link: it is the
    // entry that already exists there.
    if (err == EISDIR || err == ENOTEMPTY || err == EEXIST) err = EEXIST;
    set_error("symlink failed: %s (%s -> %s)", std::strerror(err), target, link);
    return -1;
  }
  // The rename lives in R's entries: an activation reported as done survives
  // a power cut once they are on disk.
  sync_dir_durable(s_storage_dir);
  return 0;
}

int use_version(const char *version) {
  ensure_initialized();
  if (!version || !version[0]) {
    set_error("Version parameter cannot be empty");
    return -1;
  }
  char resolved[64] = "";
  if (std::strcmp(version, "latest") == 0 || std::strcmp(version, "lts") == 0) {
    // Installed versions carry no LTS mark: both keywords pick the newest.
    newest_installed(resolved, sizeof resolved);
  } else {
    normalize_version(version, resolved, sizeof resolved);
  }
  char target[1024];
  version_dir_path(target, sizeof target, resolved);
  if (!resolved[0] || !names_one_entry(resolved) || !passes_installed_test(target)) {
    set_error("Node version %s is not installed at %s", resolved, target);
    return -1;
  }
  char link[1024];
  storage_path(link, sizeof link, "current");
  const work_owner self = current_owner();
  remove_dead_work(s_storage_dir, work_kind::link, k_link_subject, self);
  return replace_current_link(target, link, self);
}

// Removes the version: renames R/versions/<V> aside under a temporary name
// first, so that the version is gone from the listing at once and a removal
// cut short (a kill, a power cut) never leaves part of a tree that looks
// installed; then removes the renamed tree. What a removal that ended midway
// left is removed by a later one, once its maker has ended.
int uninstall_version(const char *version) {
  ensure_initialized();
  if (!version || !version[0]) {
    set_error("Version cannot be empty");
    return -1;
  }
  char canonical[64];
  normalize_version(version, canonical, sizeof canonical);
  char versions[1024];
  storage_path(versions, sizeof versions, "versions");
  const work_owner self = current_owner();
  remove_dead_removals(versions, self);
  // The link goes first, also when the directory turns out to be missing:
  // then it pointed at nothing anyway.
  if (std::strcmp(zel_get_current_version(), canonical) == 0) {
    char link[1024];
    storage_path(link, sizeof link, "current");
    unlink(link);
  }
  char target[1024];
  version_dir_path(target, sizeof target, canonical);
  if (!names_one_entry(canonical) || !passes_installed_test(target)) {
    set_error("Version %s is not installed", canonical);
    return -1;
  }
  struct stat st;
  if (lstat(target, &st) != 0) {
    set_error("Failed to remove %s: %s", target, std::strerror(errno));
    return -1;
  }
  if (!S_ISDIR(st.st_mode)) {
    // A version entry that is a link to a directory elsewhere is removed as
    // a link; nothing is deleted through it. Anything else that passes the
    // installed test (a socket) is no tree, and stays.
    if (!S_ISLNK(st.st_mode)) {
      errno = ENOTDIR;
    } else if (unlink(target) == 0) {
      sync_dir_durable(versions);
      return 0;
    }
    set_error("Failed to remove %s: %s", target, std::strerror(errno));
    return -1;
  }
  char aside[1024];
  if (!create_work_name(aside, sizeof aside, versions, work_kind::remove, canonical, self,
                        [&target](const char *path) { return rename_noreplace(target, path); })) {
    set_error("Failed to remove %s: %s", target, std::strerror(errno));
    return -1;
  }
  // The version is gone once R/versions says so on disk.
  sync_dir_durable(versions);
  removal_failure failure;
  if (remove_dir_recursive(aside, &failure) == 0) return 0;
  // Named as the version's path, the name the caller knows.
  set_error("Failed to remove %s%s%s: %s", target, failure.path[0] ? "/" : "", failure.path,
            std::strerror(failure.error));
  return -1;
}

}  // namespace
}  // namespace zel

using namespace zel;

extern "C" const char *zel_get_current_version(void) {
  ensure_initialized();
  s_current_ver_buf[0] = '\0';
  char link[1024];
  storage_path(link, sizeof link, "current");
  char target[1024];
  const ssize_t n = readlink(link, target, sizeof target - 1);
  if (n <= 0) return s_current_ver_buf;
  target[n] = '\0';
  const char *slash = std::strrchr(target, '/');
  copy_cut(s_current_ver_buf, sizeof s_current_ver_buf, slash ? slash + 1 : target);
  return s_current_ver_buf;
}

extern "C" const char *zel_list_installed_json(void) {
  ensure_initialized();
  return guarded<const char *>(k_empty_listing, [] { return list_installed(); });
}

extern "C" int zel_use(const char *version) {
  return guarded(-1, [version] { return use_version(version); });
}

extern "C" int zel_ensure_user_path(void) {
  // The active version is reached through R/current; no search path is
  // changed on this platform.
  ensure_initialized();
  return 0;
}

extern "C" int zel_uninstall(const char *version) {
  return guarded(-1, [version] { return uninstall_version(version); });
}
