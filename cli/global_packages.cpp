/*
 * Brings global npm packages into an installed version by running that version's own npm. They
 * come from two sources: the node_modules tree of another version, read from disk without running
 * its npm, and the default-packages file in the storage root. The reinstall comes first and the
 * defaults second, each as a separate npm run. A package or version failure becomes a message and
 * an exit status, and the new version stays installed either way.
 */
#include "global_packages.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string_view>

#include "console.hpp"
#include "json_module.hpp"
#include "resolution.hpp"
#include "version_names.hpp"

extern char **environ;

namespace zel_cli {

namespace {

// Limits in bytes on what is read into memory; the error message shows them in whole KiB.
constexpr size_t k_default_packages_max = 64 * 1024;
constexpr size_t k_package_json_max = 1024 * 1024;

// A unique_ptr does not call its deleter on null, so a failed opendir never reaches closedir.
struct dir_closer {
  void operator()(DIR *d) const noexcept { ::closedir(d); }
};
using dir_ptr = std::unique_ptr<DIR, dir_closer>;

// The bytes of a regular file of at most `limit` bytes, never blocking on a
// FIFO or a device (and, unless `follow`, not reached through a link at its
// last component); nothing, with `why`, otherwise. A missing file sets
// `missing`.
std::optional<std::string> read_regular_file(const std::string &path, size_t limit, bool follow, std::string &why,
                                             bool *missing = nullptr) {
  // O_NONBLOCK lets the open of a FIFO return at once instead of waiting for a writer. The type is
  // then checked with fstat on the open descriptor, so the file checked is the file read, even if
  // the path changes in between.
  const fd_owner file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW)));
  if (!file) {
    if (missing != nullptr) *missing = errno == ENOENT;
    why = errno == ELOOP ? "it is a symbolic link" : std::strerror(errno);
    return std::nullopt;
  }
  struct stat st;
  if (::fstat(file.get(), &st) != 0) {
    why = std::strerror(errno);
    return std::nullopt;
  }
  if (!S_ISREG(st.st_mode)) {
    why = "it is not a regular file";
    return std::nullopt;
  }
  if (static_cast<unsigned long long>(st.st_size) > limit) {
    why = "it is larger than " + std::to_string(limit / 1024) + " KiB";
    return std::nullopt;
  }
  std::string text;
  char block[16384];
  for (;;) {
    ssize_t n = ::read(file.get(), block, sizeof block);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      why = std::strerror(errno);
      return std::nullopt;
    }
    if (n == 0) break;
    text.append(block, static_cast<size_t>(n));
    // The size is checked again while reading, because the file can grow after fstat, and some
    // special file systems report a size of 0 for files that have content.
    if (text.size() > limit) {
      why = "it is larger than " + std::to_string(limit / 1024) + " KiB";
      return std::nullopt;
    }
  }
  return text;
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v'; }

// One part of a package name as npm writes it in lib/node_modules: URL-safe
// characters, not beginning with "." or "_" (upper case is allowed for the
// packages that predate npm's rule against it).
bool is_name_part(std::string_view part) {
  // The empty test must come before front(). A scoped name is checked in two calls, the scope
  // without its "@" and then the package, so "/" is not an allowed character here.
  if (part.empty() || part.size() > 214 || part.front() == '.' || part.front() == '_') return false;
  return std::all_of(part.begin(), part.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~';
  });
}

// A plain version (1.2.3, 1.2.3-rc.1+build): nothing that npm could read as
// a tag, a range, a path or a URL.
bool is_plain_version(std::string_view v) {
  // The first character must be a digit, which refuses "latest", "v1.2.3" and "^1.2.3"; a space,
  // "/" or ":" further on fails the character check.
  if (v.empty() || v.size() > 256 || v.front() < '0' || v.front() > '9') return false;
  return std::all_of(v.begin(), v.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '+';
  });
}

// `objects` counts the rows the reader delivers, so that anything but exactly one can be refused
// afterwards.
struct name_and_version {
  std::optional<std::string> name, version;
  size_t objects = 0;
};

// The top-level "name" and "version" of a package.json that holds exactly
// one JSON object: read as the only element of an array, which the reader
// takes; text that is not one object (two objects with a comma between
// them, say) reads as more or fewer than one element, or as no array.
std::optional<name_and_version> read_name_and_version(std::string_view json) {
  std::string_view inner = json;
  auto json_blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!inner.empty() && json_blank(inner.front())) inner.remove_prefix(1);
  while (!inner.empty() && json_blank(inner.back())) inner.remove_suffix(1);
  // This check alone is not enough: {"name":"a"},{"name":"b"} also begins and ends with braces.
  // Wrapped in brackets it gives two rows, and the count below refuses it.
  if (inner.size() < 2 || inner.front() != '{' || inner.back() != '}') return std::nullopt;
  std::string array = "[";
  array.append(inner);
  array += "]";
  static const char *const keys[] = {"name", "version"};
  name_and_version result;
  auto row = [](void *ctx, const char *const *values, const size_t *sizes) {
    auto *r = static_cast<name_and_version *>(ctx);
    // Later objects are counted but not stored, so the fields are those of the first. The lambda
    // captures nothing and reaches the result through ctx.
    if (r->objects++ > 0) return;
    if (values[0] != nullptr) r->name = std::string(values[0], sizes[0]);
    if (values[1] != nullptr) r->version = std::string(values[1], sizes[1]);
  };
  if (json_reader().each_object(array.data(), array.size(), keys, 2, row, &result) != 0 || result.objects != 1)
    return std::nullopt;
  return result;
}

// Sorting gives a stable order, as readdir promises none. Names beginning with "." are dropped,
// among them "." and ".." themselves, and a directory that cannot be opened gives an empty list.
std::vector<std::string> sorted_entries(const std::string &dir) {
  std::vector<std::string> names;
  dir_ptr d(::opendir(dir.c_str()));
  if (!d) return names;
  while (const dirent *e = ::readdir(d.get())) {
    std::string name = e->d_name;
    if (!name.empty() && name.front() != '.') names.push_back(std::move(name));
  }
  std::sort(names.begin(), names.end());
  return names;
}

// One entry of the global directory, `name` as npm names the package there.
void read_package_entry(const std::string &dir, const std::string &name, global_packages &found) {
  // Both can come with Node.js itself; reinstalling npm from another version would replace the
  // target version's own copy.
  if (name == "npm" || name == "corepack") return;
  const std::string path = dir + "/" + name;
  struct stat st;
  // lstat does not follow links, so a linked package is seen as a link and listed for the user
  // instead of being reinstalled from the registry.
  if (::lstat(path.c_str(), &st) != 0) return;
  if (S_ISLNK(st.st_mode)) {
    char target[4096];
    // readlink adds no terminating NUL, so the string is built from the returned length. A longer
    // target is cut at 4095 bytes.
    ssize_t n = ::readlink(path.c_str(), target, sizeof target - 1);
    found.linked.push_back(name + " -> " + (n > 0 ? std::string(target, static_cast<size_t>(n)) : "?"));
    return;
  }
  if (!S_ISDIR(st.st_mode)) return;
  std::string why;
  auto text = read_regular_file(path + "/package.json", k_package_json_max, false, why);
  if (!text) {
    found.skipped.push_back(name + ": its package.json cannot be read: " + why);
    return;
  }
  auto fields = read_name_and_version(*text);
  if (!fields) {
    found.skipped.push_back(name + ": its package.json is not a JSON object");
  } else if (fields->name != name) {
    // A missing name lands here too, since an empty optional never equals a string. The directory
    // name must match because it goes into the spec: a directory "a" holding package "b" would
    // otherwise ask npm for a different package.
    found.skipped.push_back(name + ": its package.json names " +
                            (fields->name ? in_quotes(*fields->name) : std::string("no package")));
  } else if (!fields->version || !is_plain_version(*fields->version)) {
    found.skipped.push_back(name + ": its package.json gives " +
                            (fields->version ? "the version " + in_quotes(*fields->version) : "no version"));
  } else {
    found.specs.push_back(name + "@" + *fields->version);
  }
}

std::string joined(const std::vector<std::string> &items) {
  std::string text;
  for (const auto &item : items) text += (text.empty() ? "" : ", ") + item;
  return text;
}

std::string version_of_dir(const std::string &dir) {
  size_t slash = dir.rfind('/');
  return slash == std::string::npos ? dir : dir.substr(slash + 1);
}

void note(const std::string &line) { std::fprintf(stderr, "%s\n", line.c_str()); }

// Why npm cannot run in `version_dir`, or nothing when it can.
std::optional<std::string> npm_unavailable(const std::string &version, const std::string &version_dir) {
  if (is_file(version_dir + "/bin/npm")) return std::nullopt;
  if (is_file(version_dir + "/node.exe")) return version + " is a Windows build, whose npm cannot run here";
  return version + " has no bin/npm";
}

}  // namespace

default_packages read_default_packages(const std::string &path) {
  default_packages result;
  bool missing = false;
  std::string why;
  auto text = read_regular_file(path, k_default_packages_max, true, why, &missing);
  if (!text) {
    // A file that does not exist is no failure: the result stays empty, and the caller then has
    // nothing to install.
    if (!missing) result.failure = path + " cannot be read: " + why;
    return result;
  }
  std::string_view rest = *text;
  // Blank and comment lines are counted too, so the number in a message matches the line in the
  // file.
  for (size_t number = 1; !rest.empty(); ++number) {
    size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    // A "#" starts a comment only at the beginning of the line or after a blank, because package
    // specs can contain one. From "github:u/r#v2 # pinned" the first "#" is kept and the second
    // cuts the line, leaving "github:u/r#v2" after trimming.
    for (size_t hash = line.find('#'); hash != std::string_view::npos; hash = line.find('#', hash + 1)) {
      if (hash == 0 || is_blank(line[hash - 1])) {
        line = line.substr(0, hash);
        break;
      }
    }
    line = trimmed(line);
    if (line.empty()) continue;
    std::string entry(line);
    if (entry.front() == '-') {
      result.refused.push_back("line " + std::to_string(number) + " of " + path + ", " + in_quotes(entry) +
                               ", is an npm option rather than a package; left out");
    } else if (entry.find('\0') != std::string::npos) {
      // Arguments reach npm as C strings, which end at the first NUL, so npm would see a shortened
      // spec.
      result.refused.push_back("line " + std::to_string(number) + " of " + path + " holds a NUL byte; left out");
    } else {
      result.specs.push_back(std::move(entry));
    }
  }
  return result;
}

global_packages read_global_packages(const std::string &version_dir) {
  global_packages found;
  // A Windows build keeps node_modules beside node.exe rather than under lib. If bin/node exists
  // as well, the lib layout is used.
  const bool windows = !is_file(version_dir + "/bin/node") && is_file(version_dir + "/node.exe");
  const std::string dir = version_dir + (windows ? "/node_modules" : "/lib/node_modules");
  for (const auto &name : sorted_entries(dir)) {
    if (name.front() != '@') {
      if (is_name_part(name)) read_package_entry(dir, name, found);
      continue;
    }
    struct stat st;
    // A bare "@" fails here, since nothing is left after the first character. A scope directory
    // that is itself a link is passed over, because lstat reports the link and not its target.
    if (!is_name_part(std::string_view(name).substr(1)) || ::lstat((dir + "/" + name).c_str(), &st) != 0 ||
        !S_ISDIR(st.st_mode))
      continue;
    for (const auto &inner : sorted_entries(dir + "/" + name))
      if (is_name_part(inner)) read_package_entry(dir, name + "/" + inner, found);
  }
  return found;
}

// Returns true only when npm exits with status 0, and otherwise sets `why`. Both callers check
// that `specs` is not empty first.
bool run_npm_install(const std::string &version_dir, const std::vector<std::string> &specs, std::string &why) {
  const std::string npm = version_dir + "/bin/npm";
  // --prefix directs the global install into this version whatever prefix npm is configured with,
  // and "--" keeps a spec from being read as an option.
  std::vector<std::string> words = {npm, "install", "--global", "--prefix", version_dir, "--"};
  words.insert(words.end(), specs.begin(), specs.end());
  std::vector<char *> argv;
  // argv points into the strings of `words`, so the vector must not change from here until npm is
  // started.
  for (auto &word : words) argv.push_back(word.data());
  argv.push_back(nullptr);

  // The environment as it is, but for PATH, which begins with the version's bin.
  const char *path = std::getenv("PATH");
  std::string path_entry = "PATH=" + version_dir + "/bin:" + (path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin");
  std::vector<char *> envp;
  for (char **e = environ; *e != nullptr; ++e)
    if (std::strncmp(*e, "PATH=", 5) != 0) envp.push_back(*e);
  // The loop dropped the inherited PATH, so this is the only one. Comparing with the "=" included
  // keeps variables such as PATHEXT.
  envp.push_back(path_entry.data());
  envp.push_back(nullptr);

  // npm is given /dev/null as input, so it cannot wait for an answer or consume zel's input, and
  // its standard output goes to standard error, leaving zel's own output free of it.
  posix_spawn_file_actions_t actions;
  if (int e = ::posix_spawn_file_actions_init(&actions); e != 0) {
    why = std::string("cannot start npm: ") + std::strerror(e);
    return false;
  }
  ::posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  ::posix_spawn_file_actions_adddup2(&actions, STDERR_FILENO, STDOUT_FILENO);
  // npm writes to the same descriptors directly, so text still buffered here would otherwise
  // appear after npm's output.
  std::fflush(stdout);
  std::fflush(stderr);
  pid_t pid = -1;
  int spawned = ::posix_spawn(&pid, npm.c_str(), &actions, nullptr, argv.data(), envp.data());
  ::posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns the error number instead of setting errno.
  if (spawned != 0) {
    why = "cannot start " + npm + ": " + std::strerror(spawned);
    return false;
  }
  int status = 0;
  // A signal can interrupt the wait while npm is still running, so EINTR means waiting again.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      why = std::string("cannot wait for npm: ") + std::strerror(errno);
      return false;
    }
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return true;
  if (WIFEXITED(status)) why = "npm exited with status " + std::to_string(WEXITSTATUS(status));
  else if (WIFSIGNALED(status)) why = "npm was ended by signal " + std::to_string(WTERMSIG(status));
  else why = "npm ended abnormally";
  return false;
}

// The result is empty both when no reinstall was requested and when the source was not found. In
// the second case a message has been printed, and request.reinstall_from tells the two apart.
std::optional<std::string> reinstall_source(const follow_request &request, const std::string &root) {
  if (!request.reinstall_from) return std::nullopt;
  const std::string &text = *request.reinstall_from;
  resolution r = resolve_installed(text, root, false);
  std::optional<std::string> dir = r.ok ? installed_dir(root, r.version) : std::nullopt;
  if (dir) return dir;
  if (!r.ok && !r.unmatched) fail(r.failure + " (--reinstall-packages-from)");
  else fail("--reinstall-packages-from: " + (r.ok ? canonical(r.version) : in_quotes(trimmed(text))) +
            " is not installed");
  return std::nullopt;
}

int install_following_packages(const follow_request &request, const std::optional<std::string> &source_dir,
                               const std::string &root, const std::string &version, const std::string &version_dir,
                               bool fresh) {
  int status = exit_ok;
  // Worked out once for both steps, which treat it differently: a requested reinstall fails, while
  // the default packages only get a note and leave the status as it was.
  const auto unavailable = npm_unavailable(version, version_dir);
  if (source_dir && *source_dir == version_dir) {
    note("zel: " + version + " is the version to reinstall the global packages of; nothing to reinstall");
  } else if (source_dir) {
    const std::string from = version_of_dir(*source_dir);
    global_packages found = read_global_packages(*source_dir);
    for (const auto &link : found.linked)
      note("zel: not reinstalled: " + link + ", a linked package of " + from + " (link it again with npm link)");
    for (const auto &skip : found.skipped) note("zel: not reinstalled: " + skip);
    std::string why;
    if (found.specs.empty()) {
      note("zel: " + from + " has no global packages to reinstall");
    } else if (unavailable) {
      status = fail("the global packages of " + from + " were not reinstalled: " + *unavailable);
    } else {
      note("Reinstalling the global packages of " + from + " with " + version + "'s npm: " + joined(found.specs));
      if (!run_npm_install(version_dir, found.specs, why))
        status = fail("reinstalling the global packages of " + from + " failed: " + why + "; " + version +
                      " stays installed");
    }
  }
  // Default packages are only for a fresh install. The status returned here still carries a failed
  // reinstall.
  if (!fresh || request.skip_default_packages) return status;
  default_packages defaults = read_default_packages(root + "/default-packages");
  for (const auto &refused : defaults.refused) note("zel: " + refused);
  if (!defaults.failure.empty())
    return fail("the default packages were not installed: " + defaults.failure + "; " + version +
                " stays installed");
  if (defaults.specs.empty()) return status;
  if (unavailable) {
    note("zel: the default packages were not installed: " + *unavailable);
    return status;
  }
  note("Installing the default packages with " + version + "'s npm: " + joined(defaults.specs));
  std::string why;
  // Success leaves the status alone, so an earlier failed reinstall is still reported even when
  // the defaults install.
  if (!run_npm_install(version_dir, defaults.specs, why))
    status = fail("installing the default packages failed: " + why + "; " + version + " stays installed");
  return status;
}

}  // namespace zel_cli
