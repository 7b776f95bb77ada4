// A fixture that gives every test its own storage root and the library a
// clean state before and after.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <system_error>
#include <vector>
#include <unistd.h>

#include "kestavor-zel.h"
#include "temp_dir.hpp"

namespace zel_test {

// The names in dir that are temporaries of any kind: hidden names (the
// library's work in progress begins with ".zel-") and names ending in
// ".tmp". Empty when the directory cannot be read.
inline std::vector<std::string> temporaries_in(const std::string &dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto &e : std::filesystem::directory_iterator(dir, ec)) {
    const std::string name = e.path().filename().string();
    if (name[0] == '.' || (name.size() > 4 && name.compare(name.size() - 4, 4, ".tmp") == 0)) out.push_back(name);
  }
  return out;
}

class StorageRootTest : public ::testing::Test {
 protected:
  void SetUp() override {
    zel_cleanup();
    root_ = tmp_.path() + "/root";
    zel_init(root_.c_str());
  }
  void TearDown() override { zel_cleanup(); }

  // R/rest
  std::string root(const std::string &rest = "") const { return rest.empty() ? root_ : root_ + "/" + rest; }

  // Replaces R/current by a link holding target.
  void point_current_at(const std::string &target) {
    std::error_code ec;
    std::filesystem::remove(root("current"), ec);
    ASSERT_EQ(symlink(target.c_str(), root("current").c_str()), 0);
  }
  // The text of the link R/current, or "" when there is none.
  std::string current_link() const {
    std::error_code ec;
    return std::filesystem::read_symlink(root("current"), ec).string();
  }
  // The names under R/downloads and R/versions that are work in progress.
  std::vector<std::string> leftovers() const {
    std::vector<std::string> out = temporaries_in(root("downloads"));
    for (const std::string &name : temporaries_in(root("versions"))) out.push_back(name);
    return out;
  }

  TempDir tmp_;
  std::string root_;
};

}  // namespace zel_test
