// Project version detection from arbitrary file contents.
//
// The first byte of the input chooses the files of the project directory,
// the rest is their content: 0 package.json alone, 1 .zelrc alone,
// 2 .node-version alone, 3 all three with the same bytes. Properties: the
// result is the empty text or a canonical version of at most 255 bytes; a
// version file alone gives exactly its first line (as fgets reads 255 bytes
// of it, up to the first NUL) without its white space, in canonical form, or
// nothing when that is blank; detection records no error, initialises
// nothing and leaves no descriptor open.
#include <cstring>
#include <sys/stat.h>
#include <string>

#include "core.hpp"
#include "kestavor-zel.h"
#include "support.hpp"
#include "version.hpp"

namespace {

// What detection must find in a version file holding content, without
// looking at the library's own reading: "" when the first line is blank.
std::string expected_from_version_file(const std::string &content) {
  std::string line = content.substr(0, 255);
  if (auto feed = line.find('\n'); feed != std::string::npos) line.resize(feed + 1);
  if (auto nul = line.find('\0'); nul != std::string::npos) line.resize(nul);
  std::size_t begin = 0, end = line.size();
  while (begin < end && zel::is_space(line[begin])) ++begin;
  while (end > begin && zel::is_space(line[end - 1])) --end;
  if (begin == end) return "";
  char out[256];
  zel::normalize_version(line.substr(begin, end - begin).c_str(), out, sizeof out);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size) {
  if (size == 0) return 0;
  const std::string dir = zel_fuzz::scratch_dir() + "/project";
  zel_fuzz::remove_tree(dir);
  mkdir(dir.c_str(), 0755);
  const int mode = data[0] % 4;
  const uint8_t *content = data + 1;
  const std::size_t length = size - 1;
  if (mode == 0 || mode == 3) zel_fuzz::write_bytes(dir + "/package.json", content, length);
  if (mode == 1 || mode == 3) zel_fuzz::write_bytes(dir + "/.zelrc", content, length);
  if (mode == 2) zel_fuzz::write_bytes(dir + "/.node-version", content, length);

  zel::set_error("%s", "earlier failure");
  const int fds = zel_fuzz::open_fds();
  const char *found = zel_detect_version_from_dir(dir.c_str());
  ZEL_FUZZ_CHECK(zel_fuzz::open_fds() == fds, "descriptors before and after differ");
  ZEL_FUZZ_CHECK(found != nullptr, "null result");
  const std::string result = found;
  ZEL_FUZZ_CHECK(result.empty() || result[0] == 'v', result);
  ZEL_FUZZ_CHECK(result.size() <= 255, result);
  ZEL_FUZZ_CHECK(std::strcmp(zel_last_error(), "earlier failure") == 0, zel_last_error());
  ZEL_FUZZ_CHECK(zel::s_initialized == 0, "detection initialised the library");
  if (mode == 1 || mode == 2) {
    const std::string expected = expected_from_version_file(std::string(reinterpret_cast<const char *>(content), length));
    ZEL_FUZZ_CHECK(result == expected, "got \"" + result + "\", want \"" + expected + "\"");
  }
  if (mode == 3) {
    // .zelrc comes first: when its first line names a version, that decides.
    const std::string first = expected_from_version_file(std::string(reinterpret_cast<const char *>(content), length));
    if (!first.empty()) ZEL_FUZZ_CHECK(result == first, "got \"" + result + "\", want \"" + first + "\"");
  }
  return 0;
}
