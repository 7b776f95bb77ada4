// Scratch directories and small file helpers for the tests.
#pragma once

#include <filesystem>
#include <string>

namespace zel_test {

// A fresh directory under $TMPDIR (or /tmp), removed with everything in it
// when the owner goes away.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir &) = delete;
  TempDir &operator=(const TempDir &) = delete;

  const std::string &path() const { return path_; }
  std::string operator/(const std::string &rest) const { return path_ + "/" + rest; }

 private:
  std::string path_;
};

// Removes path and everything below it, also directories left without write
// or search permission; errors are passed over.
void remove_tree(const std::string &path);

void write_file(const std::string &path, const std::string &content);
std::string read_file(const std::string &path);
bool exists(const std::string &path);  // lstat succeeds: links count, dangling or not
bool is_dir(const std::string &path);  // a directory itself, not a link to one

}  // namespace zel_test
