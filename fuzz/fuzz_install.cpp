// Installation from an arbitrary archive already present in R/downloads.
//
// The input is written as R/downloads/node-v1.0.0-win-x64.zip and version
// 1.0.0 is installed from it. Properties, after every input: the call
// succeeds or fails with one of its archive messages; nothing exists outside
// R/versions/v1.0.0 but the archive itself (no staging left behind, nothing
// above R, nothing beside the version directory); a failure leaves no version
// directory; a success leaves one holding only directories and regular files
// (never a link); progress runs up to at most 100 with the rate 0; no
// descriptor stays open. About one input in thirty is checked against a
// checksum list first, which is never there (support.hpp).
#include <csignal>
#include <cstring>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>

#include "core.hpp"
#include "kestavor-zel.h"
#include "support.hpp"

namespace {

// Only directories and regular files below dir.
void check_tree(const std::string &dir) {
  for (const std::string &name : zel_fuzz::entries(dir)) {
    const std::string path = dir + "/" + name;
    struct stat st;
    ZEL_FUZZ_CHECK(lstat(path.c_str(), &st) == 0, path);
    ZEL_FUZZ_CHECK(S_ISDIR(st.st_mode) || S_ISREG(st.st_mode), path + " is neither a file nor a directory");
    if (S_ISDIR(st.st_mode)) check_tree(path);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  zel_fuzz::limit_file_size();
  zel_fuzz::skip_waits();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size) {
  const zel_fuzz::install_paths &p = zel_fuzz::install_layout("node-v1.0.0-win-x64.zip");
  zel_init(p.root.c_str());
  zel_fuzz::write_bytes(p.archive, data, size);
  zel_fuzz::check_sums_for(size);

  zel_fuzz::progress_log progress;
  progress.strictly_rising = true;
  std::string error;
  const int result = zel_fuzz::install_and_check(p, zel_fuzz::progress_log::record, &progress, &error);
  if (result == 0) {
    check_tree(p.version);
    zel_fuzz::remove_tree(p.version);
  } else {
    ZEL_FUZZ_CHECK(error == "miniz failed to open zip archive: " + p.archive ||
                       zel_fuzz::starts_with(error, "Failed to extract: " + p.version + "/"),
                   error);
  }
  return 0;
}
