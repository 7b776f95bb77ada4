// Shared by the installation tests: a storage root whose release server
// counts the requests it receives, progress recording, and views of the
// trees an installation leaves.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "http_server.hpp"
#include "kestavor-zel.h"
#include "storage_root.hpp"
#include "temp_dir.hpp"
#include "testing.hpp"
#include "zip_builder.hpp"

namespace zel_test {

inline constexpr char k_version[] = "v20.11.1";
inline constexpr char k_top[] = "node-v20.11.1-win-x64/";

struct ProgressLog {
  std::vector<std::pair<double, double>> calls;
  static void record(void *self, double percent, double rate) {
    static_cast<ProgressLog *>(self)->calls.emplace_back(percent, rate);
  }
};

// The progress calls an unpacking of n entries makes at the given positions.
inline std::vector<std::pair<double, double>> unpack_progress(const std::vector<int> &positions, int n) {
  std::vector<std::pair<double, double>> out;
  for (int i : positions) out.emplace_back(static_cast<double>(i) / static_cast<double>(n) * 100.0, 0.0);
  return out;
}

// Every entry below dir by relative path: "dir", "file 644" (the mode's
// permission bits in octal), "link" or "other".
inline std::map<std::string, std::string> tree(const std::string &dir) {
  namespace fs = std::filesystem;
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    struct stat st;
    if (lstat(it->path().c_str(), &st) != 0) continue;
    const std::string rel = it->path().string().substr(dir.size() + 1);
    char mode[16];
    std::snprintf(mode, sizeof mode, "%o", static_cast<unsigned>(st.st_mode & 07777));
    out[rel] = S_ISDIR(st.st_mode) ? "dir" : S_ISREG(st.st_mode) ? std::string("file ") + mode
                                           : S_ISLNK(st.st_mode) ? "link"
                                                                 : "other";
  }
  return out;
}

// The names in a directory, sorted; empty when it cannot be read.
inline std::vector<std::string> names_in(const std::string &dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto &e : std::filesystem::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

class InstallTest : public StorageRootTest {
 protected:
  void SetUp() override {
    old_umask_ = umask(022);
    StorageRootTest::SetUp();
    server_.routes().Get(".*", [this](const httplib::Request &req, httplib::Response &res) {
      if (before_answer_) before_answer_(req);
      ++requests_;
      {
        std::lock_guard<std::mutex> lock(requested_mutex_);
        requested_.push_back(req.path);
        ranges_.push_back(req.get_header_value("Range"));
      }
      if (auto it = served_.find(req.path); it != served_.end()) {
        // A tag that names the bytes lets a download be resumed.
        if (tagged_) {
          std::string tag = "\"";
          tag += std::to_string(std::hash<std::string>{}(it->second));
          tag += '"';
          res.set_header("ETag", tag);
        }
        res.set_content(it->second, "application/zip");
      } else {
        res.status = 404;
      }
    });
    server_.start();
    zel::testing::set_release_base_url(server_.url().c_str());
  }
  void TearDown() override {
    zel::testing::set_release_base_url(nullptr);
    StorageRootTest::TearDown();
    umask(old_umask_);
  }

  std::string archive_path(const std::string &version = k_version) const {
    return root("downloads/node-" + version + "-win-x64.zip");
  }
  std::string version_dir(const std::string &version = k_version) const { return root("versions/" + version); }
  void place_archive(const ZipBuilder &zip, const std::string &version = k_version) {
    write_file(archive_path(version), zip.bytes());
  }
  // Serves bytes as the release archive of version.
  void serve_archive(const std::string &bytes, const std::string &version = k_version) {
    served_["/dist/" + version + "/node-" + version + "-win-x64.zip"] = bytes;
  }

  HttpServer server_;
  std::map<std::string, std::string> served_;  // set before the library asks
  std::atomic<int> requests_{0};
  bool tagged_ = false;  // served files carry an entity tag (set before the library asks)
  // Called with each request before it is answered (set before the library asks).
  std::function<void(const httplib::Request &)> before_answer_;

  // The paths requested so far, in order.
  std::vector<std::string> requested() const {
    std::lock_guard<std::mutex> lock(requested_mutex_);
    return requested_;
  }
  // The Range header of each request so far ("" for none), in order.
  std::vector<std::string> ranges() const {
    std::lock_guard<std::mutex> lock(requested_mutex_);
    return ranges_;
  }

 private:
  mutable std::mutex requested_mutex_;
  std::vector<std::string> requested_;
  std::vector<std::string> ranges_;
  mode_t old_umask_ = 0;
};

}  // namespace zel_test
