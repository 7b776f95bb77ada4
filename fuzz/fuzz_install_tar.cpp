// Installation of linux-x64 archives from an arbitrary tar.gz already present
// in R/downloads.
//
// An input that begins with the gzip magic is written as it is; any other
// input is taken for a tar stream and wrapped in a gzip member of stored
// blocks first, so that mutations reach the tar reader as often as the
// inflater. The result is R/downloads/node-v1.0.0-linux-x64.tar.gz, and
// version 1.0.0 is installed from it. Properties, after every input: the call
// succeeds or fails with one of its archive messages; nothing exists outside
// R/versions/v1.0.0 but the archive itself; a failure leaves no version
// directory; a success leaves only directories, regular files and links
// whose relative targets stay inside the version directory; progress never
// goes back, ends at 100 when anything was unpacked, and always has the rate
// 0; no descriptor stays open. About one input in thirty is checked against
// a checksum list first, which is never there (support.hpp).
#include <isa-l/crc.h>

#include <climits>
#include <csignal>
#include <cstring>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "kestavor-zel.h"
#include "support.hpp"
#include "testing.hpp"

namespace {

void put_le32(std::string &out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

// data as one gzip member of stored deflate blocks.
std::string stored_gzip(const uint8_t *data, std::size_t size) {
  std::string out("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03", 10);
  std::size_t at = 0;
  do {
    const std::size_t n = std::min<std::size_t>(65535, size - at);
    out.push_back(at + n == size ? 1 : 0);
    out.push_back(static_cast<char>(n & 0xff));
    out.push_back(static_cast<char>(n >> 8));
    out.push_back(static_cast<char>(~n & 0xff));
    out.push_back(static_cast<char>((~n >> 8) & 0xff));
    out.append(reinterpret_cast<const char *>(data) + at, n);
    at += n;
  } while (at < size);
  put_le32(out, crc32_gzip_refl(0, data, size));
  put_le32(out, static_cast<uint32_t>(size));
  return out;
}

// Only directories, regular files and links that resolve inside top (or
// nowhere) below dir.
void check_tree(const std::string &top, const std::string &dir) {
  for (const std::string &name : zel_fuzz::entries(dir)) {
    const std::string path = dir + "/" + name;
    struct stat st;
    ZEL_FUZZ_CHECK(lstat(path.c_str(), &st) == 0, path);
    if (S_ISLNK(st.st_mode)) {
      char target[4096];
      const ssize_t n = readlink(path.c_str(), target, sizeof target - 1);
      ZEL_FUZZ_CHECK(n > 0 && target[0] != '/', path);
      char resolved[PATH_MAX];
      if (realpath(path.c_str(), resolved)) {
        const std::string r = resolved;
        ZEL_FUZZ_CHECK(r == top || r.rfind(top + "/", 0) == 0, path + " -> " + r);
      }
      continue;
    }
    ZEL_FUZZ_CHECK(S_ISDIR(st.st_mode) || S_ISREG(st.st_mode), path + " is neither a file, a directory nor a link");
    if (S_ISDIR(st.st_mode)) check_tree(top, path);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  zel_fuzz::limit_file_size();
  zel_fuzz::skip_waits();
  zel::testing::set_release_platform("linux-x64");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size) {
  const zel_fuzz::install_paths &p = zel_fuzz::install_layout("node-v1.0.0-linux-x64.tar.gz");
  zel_init(p.root.c_str());
  zel_fuzz::check_sums_for(size);
  if (size >= 2 && data[0] == 0x1f && data[1] == 0x8b) {
    zel_fuzz::write_bytes(p.archive, data, size);
  } else {
    const std::string gz = stored_gzip(data, size);
    zel_fuzz::write_bytes(p.archive, reinterpret_cast<const uint8_t *>(gz.data()), gz.size());
  }

  zel_fuzz::progress_log progress;
  std::string error;
  const int result = zel_fuzz::install_and_check(p, zel_fuzz::progress_log::record, &progress, &error);
  if (result == 0) {
    ZEL_FUZZ_CHECK(progress.calls == 0 || progress.last == 100.0, std::to_string(progress.last));
    char top[PATH_MAX];
    ZEL_FUZZ_CHECK(realpath(p.version.c_str(), top) != nullptr, p.version);
    check_tree(top, p.version);
    zel_fuzz::remove_tree(p.version);
  } else {
    ZEL_FUZZ_CHECK(error == "Failed to open archive: " + p.archive || error == "Failed to extract: " + p.version ||
                       zel_fuzz::starts_with(error, "Failed to extract: " + p.version + "/"),
                   error);
  }
  return 0;
}
