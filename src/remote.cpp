// The remote release listing, built from the release index that is cached in
// the storage root for an hour and refreshed from the release server.
#include "remote.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string_view>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "core.hpp"
#include "download.hpp"
#include "fs.hpp"
#include "install_work.hpp"
#include "json.hpp"
#include "kestavor-zel.h"
#include "raii.hpp"
#include "release_url.hpp"

namespace zel {

namespace {

// Reads the release index at path whole and parses it into doc. True with
// releases set when its root is an array; otherwise the reason is recorded.
// The file's bytes are released as soon as they are parsed: the document
// holds copies of its strings.
bool load_index(const char *path, json::document &doc, simdjson::dom::array &releases) {
  // Only a regular file is read, and the open never waits: a FIFO or a
  // device at the name fails as a missing file does. A directory there is a
  // file without a length, as below.
  unique_fd fd(open_regular(path));
  struct stat st;
  if (!fd && errno == EINVAL && stat(path, &st) == 0 && S_ISDIR(st.st_mode)) {
    set_error("Failed to read index cache: %s", path);
    return false;
  }
  file_ptr file(fd ? fdopen(fd.get(), "rb") : nullptr);
  if (!file) {
    set_error("Failed to open index cache: %s", path);
    return false;
  }
  fd.release();
  // A length that cannot be found is never guessed.
  const long length = file_length(file.get());
  if (length < 0) {
    set_error("Failed to read index cache: %s", path);
    return false;
  }
  const auto size = static_cast<std::size_t>(length);
  {
    // Read straight into the parser's padded buffer: one read, no copy.
    json::padded_text text(size);
    if (!text.data()) {
      set_error("Out of memory reading index cache");
      return false;
    }
    // A file that yields fewer bytes than its length (it shrank, or the
    // kernel makes it up as it is read) is not parsed at all: nothing beyond
    // what was read is ever looked at.
    if (std::fread(text.data(), 1, size, file.get()) != size) {
      set_error("Failed to read index cache: %s", path);
      return false;
    }
    file.reset();
    if (!doc.parse(text, size)) {
      set_error("Failed to parse index JSON");
      return false;
    }
  }
  if (doc.root().get_array().get(releases) != simdjson::SUCCESS) {
    set_error("Index JSON root is not an array");
    return false;
  }
  return true;
}

// The members of one release that the listing copies. Each is the first
// member of its name, as a string cut at an escaped NUL, or absent when there
// is none or it is not a string.
struct release_fields {
  std::string_view version, date, lts, npm;
  bool has_version = false, has_date = false, has_lts = false, has_npm = false;
  bool plain = true;  // no present string holds a byte that JSON escapes
};

// Takes the first member of name as the field when it is a string; later
// members of the same name are passed over, whatever they hold. The string is
// taken as NUL-terminated text, so an escaped NUL ends it.
void take_first(bool &seen, bool &present, std::string_view &field, bool &plain, simdjson::dom::element value) {
  if (seen) return;
  seen = true;
  std::string_view text;
  if (value.get_string().get(text) != simdjson::SUCCESS) return;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    if (c == 0) {
      text = text.substr(0, i);
      break;
    }
    plain = false;
    if (const void *nul = std::memchr(text.data() + i, '\0', text.size() - i)) {
      text = text.substr(0, static_cast<std::size_t>(static_cast<const char *>(nul) - text.data()));
    }
    break;
  }
  field = text;
  present = true;
}

// One pass over the release's members finds all four.
release_fields read_release(simdjson::dom::object release) {
  release_fields f;
  bool seen_version = false, seen_date = false, seen_lts = false, seen_npm = false;
  for (simdjson::dom::key_value_pair member : release) {
    const std::string_view key = member.key;
    if (key == "version") take_first(seen_version, f.has_version, f.version, f.plain, member.value);
    else if (key == "date") take_first(seen_date, f.has_date, f.date, f.plain, member.value);
    else if (key == "lts") take_first(seen_lts, f.has_lts, f.lts, f.plain, member.value);
    else if (key == "npm") take_first(seen_npm, f.has_npm, f.npm, f.plain, member.value);
    if (seen_version && seen_date && seen_lts && seen_npm) break;
  }
  return f;
}

// Appends "name":"text" (with the comma before it unless first) at out.
template <std::size_t N>
char *put_member(char *out, bool first, const char (&name)[N], std::string_view text) {
  if (!first) *out++ = ',';
  *out++ = '"';
  std::memcpy(out, name, N - 1);
  out += N - 1;
  *out++ = '"';
  *out++ = ':';
  *out++ = '"';
  std::memcpy(out, text.data(), text.size());
  out += text.size();
  *out++ = '"';
  return out;
}

// The release's object, written member by member through the writer.
bool write_release(json::compact_writer &w, const release_fields &f) {
  w.StartObject();
  if (f.has_version && !(w.plain_key("version") && w.valid_string(f.version.data(), f.version.size()))) return false;
  if (f.has_date && !(w.plain_key("date") && w.valid_string(f.date.data(), f.date.size()))) return false;
  if (!w.plain_key("lts") || !(f.has_lts ? w.valid_string(f.lts.data(), f.lts.size()) : w.Bool(false))) return false;
  if (f.has_npm && !(w.plain_key("npm") && w.valid_string(f.npm.data(), f.npm.size()))) return false;
  return w.EndObject();
}

// The same object when no string needs escaping, composed straight into the
// output as one value: the bytes the writer would produce, without a call
// per key and string.
void write_plain_release(json::compact_writer &w, const release_fields &f) {
  const std::size_t most = 48 + f.version.size() + f.date.size() + f.lts.size() + f.npm.size();
  char *const start = w.begin_raw_value(rapidjson::kObjectType, most);
  char *out = start;
  *out++ = '{';
  bool first = true;
  if (f.has_version) {
    out = put_member(out, first, "version", f.version);
    first = false;
  }
  if (f.has_date) {
    out = put_member(out, first, "date", f.date);
    first = false;
  }
  if (f.has_lts) {
    out = put_member(out, first, "lts", f.lts);
  } else {
    static constexpr char k_no_lts[] = "\"lts\":false";
    if (!first) *out++ = ',';
    std::memcpy(out, k_no_lts, sizeof k_no_lts - 1);
    out += sizeof k_no_lts - 1;
  }
  if (f.has_npm) out = put_member(out, false, "npm", f.npm);
  *out++ = '}';
  w.end_raw_value(most, static_cast<std::size_t>(out - start));
}

// Writes the listing straight from the parsed index and keeps it in
// s_remote_json_buf. Every release object is kept (with lts_only, those whose
// "lts" is a string), with "version", "date" and "npm" when they are strings
// and "lts" always: its codename, or false. The index's strings are valid
// UTF-8 (the parser admits nothing else), so only escaping can change them.
const char *write_listing(simdjson::dom::array releases, bool lts_only) {
  json::output out;
  json::compact_writer &w = out.writer();
  w.StartArray();
  for (simdjson::dom::element value : releases) {
    simdjson::dom::object release;
    if (value.get_object().get(release) != simdjson::SUCCESS) continue;
    const release_fields f = read_release(release);
    if (lts_only && !f.has_lts) continue;
    if (f.plain) {
      write_plain_release(w, f);
    } else if (!write_release(w, f)) {
      // A string that the writer refuses fails the whole listing, without a
      // message.
      return k_empty_listing;
    }
  }
  w.EndArray();
  s_remote_json_buf = out.release_text();
  return s_remote_json_buf;
}

// The cache's file name in R, also the subject of its downloads' temporary
// names.
constexpr const char k_cache_name[] = "index_cache.json";

// The extended attribute that keeps the cache's entity tag with it.
constexpr const char k_etag_attribute[] = "user.kestavor-zel.etag";

// The entity tag kept on the cache at path, into tag; false when there is
// none that is safe to send (no cache, no tag, a file system without
// extended attributes).
bool cached_entity_tag(const char *path, char (&tag)[k_max_entity_tag + 1]) {
  const ssize_t n = getxattr(path, k_etag_attribute, tag, k_max_entity_tag);
  if (n <= 0 || !safe_entity_tag(tag, static_cast<std::size_t>(n))) return false;
  tag[n] = '\0';
  return true;
}

// The cache is refreshed when it is missing or 3600 seconds old or older; a
// modification time in the future counts as fresh.
bool refresh_due(const char *cache) {
  struct stat st;
  if (stat(cache, &st) != 0) return true;
  return st.st_mtime <= std::time(nullptr) - 3600;
}

}  // namespace

const char *list_remote(bool lts_only) {
  ensure_initialized();
  std::free(s_remote_json_buf);
  s_remote_json_buf = nullptr;

  char cache[1024];
  storage_path(cache, sizeof cache, k_cache_name);
  json::document doc;
  simdjson::dom::array releases;

  // Offline, the cache is listed whatever its age.
  if (!offline() && refresh_due(cache)) {
    // A stale cache that can be listed answers when the refresh fails, so
    // the refresh gets one quick retry at most; it is parsed once, here, and
    // listed straight from that when the refresh brings nothing new. What
    // makes it unusable is no failure of this call: nothing is recorded.
    bool stale = false;
    {
      char ignored[128];
      error_redirect quiet(ignored, sizeof ignored);
      stale = load_index(cache, doc, releases);
    }
    // Each refresh downloads under a temporary name of its own beside the
    // cache, so that two processes refreshing at once never write into each
    // other's file; what ended processes left behind goes first.
    const work_owner self = current_owner();
    remove_dead_work(s_storage_dir, work_kind::download, k_cache_name, self);
    temp_file download;
    // As the downloader reports a destination it cannot open, by the name
    // the caller knows; the older cache is listed as after a failed download.
    const bool created = download.create(s_storage_dir, k_cache_name, self);
    if (!created) set_error("fopen failed for %s", cache);
    const char *tmp = download.path();
    release_urls urls;
    // A cache that carries its entity tag is asked for only if it has
    // changed; the tag of a new download is kept on it.
    char tag[k_max_entity_tag + 1];
    download_options options;
    options.kind = body_kind::release_index;
    options.etag_attribute = k_etag_attribute;
    options.start_writeback = true;
    options.sync = true;
    options.brief_retries = stale;
    if (cached_entity_tag(cache, tag)) options.if_none_match = tag;
    // A mirror that is no valid URL fails the download before anything is
    // requested.
    int rc = -1;
    if (created && release_url_list(&urls, "/index.json")) {
      rc = http_download({urls.list, urls.count}, tmp, nullptr, nullptr, options);
    }
    if (rc == k_not_modified) {
      // The cache is current: it is fresh for another hour, the same file
      // with the same bytes.
      const struct timespec times[2] = {{0, UTIME_OMIT}, {0, UTIME_NOW}};
      utimensat(AT_FDCWD, cache, times, 0);
    }
    // Only an answer that parses as an array replaces the cache; anything
    // else (a captive portal's page, say) is dropped with its reason recorded,
    // and the older cache is listed as after a failed download.
    if (rc == k_downloaded) {
      // The new index takes the stale one's place in doc.
      stale = false;
      if (!load_index(tmp, doc, releases)) {
        // With no cache yet, why the answer was refused is why the listing
        // fails.
        struct stat st;
        if (stat(cache, &st) != 0 && errno == ENOENT) return k_empty_listing;
      } else if (std::rename(tmp, cache) == 0) {
        download.placed();
        // A refresh reported as done survives a power cut.
        sync_dir_durable(s_storage_dir);
        return write_listing(releases, lts_only);
      }
      // Whatever cache there is gets listed.
    }
    if (stale) return write_listing(releases, lts_only);
  }
  if (!load_index(cache, doc, releases)) return k_empty_listing;
  return write_listing(releases, lts_only);
}

}  // namespace zel

extern "C" const char *zel_list_remote_json(int lts_only) {
  return zel::guarded<const char *>(zel::k_empty_listing, [&] { return zel::list_remote(lts_only != 0); });
}
