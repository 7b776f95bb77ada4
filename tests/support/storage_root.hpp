// A fixture that gives every test its own storage root and the library a
// clean state before and after.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "kestavor-zel.h"
#include "temp_dir.hpp"

namespace zel_test {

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

  TempDir tmp_;
  std::string root_;
};

}  // namespace zel_test
