// zel_install of a fresh .tar.gz or .tar.xz download, which is unpacked
// while it arrives: the tree, the progress order, and that nothing becomes
// visible before the archive is known to be the right one; every case for
// each format. The release server here
// holds its answer back half-way until the unpacking has begun, so each test
// sees the two overlap.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <isa-l/igzip_lib.h>

#include "child_process.hpp"
#include "http_server.hpp"
#include "retry_waits.hpp"
#include "scoped_env.hpp"
#include "scripted_server.hpp"
#include "sha256_hex.hpp"
#include "kestavor-zel.h"
#include "noise.hpp"
#include "mount.hpp"
#include "storage_root.hpp"
#include "tar_builder.hpp"
#include "test_install_support.hpp"
#include "install_stream.hpp"
#include "testing.hpp"

using namespace zel_test;

namespace {

const std::string k_tar_top = "node-v20.11.1-linux-x64/";
const std::string k_sums_path = "/dist/v20.11.1/SHASUMS256.txt";

// A release in small whose first megabyte holds the directories and small
// files, followed by two large files, so that the first half of the body
// already makes part of the tree.
TarBuilder streamed_release() {
  return TarBuilder()
      .dir(k_tar_top)
      .dir(k_tar_top + "bin/")
      .file(k_tar_top + "bin/node", "\x7f" "ELF", 0755)
      .dir(k_tar_top + "lib/node_modules/npm/bin/")
      .file(k_tar_top + "lib/node_modules/npm/bin/npm-cli.js", "#!/usr/bin/env node\n", 0755)
      .symlink(k_tar_top + "bin/npm", "../lib/node_modules/npm/bin/npm-cli.js")
      .file(k_tar_top + "include/node.h", noise(300 * 1024, 7), 0644)
      .file(k_tar_top + "share/first.bin", noise(3 << 20, 11), 0644)
      .file(k_tar_top + "share/second.bin", noise(2 << 20, 13), 0600)
      .dir(k_tar_top + "locked/", 0555)
      .file(k_tar_top + "locked/inside", "i", 0444);
}
constexpr std::size_t k_entries = 10;  // the top directory is not reported

// A compressed tar of regular files below the release's top directory, in
// which a file of zeros shrinks a thousand to one or more: a small download
// that unpacks to a great deal.
class BigTar {
 public:
  virtual ~BigTar() = default;
  virtual BigTar &zeros(const std::string &name, std::size_t size) = 0;
  virtual BigTar &file(const std::string &name, const std::string &data) = 0;
  // The two zero blocks that end the tar stream, and the compression's end.
  virtual std::string finish() = 0;

 protected:
  static std::size_t pad(std::size_t size) { return (512 - size % 512) % 512; }
};

// Deflated for real (level 1).
class DeflatedTar final : public BigTar {
 public:
  DeflatedTar() : level_buf_(ISAL_DEF_LVL1_DEFAULT) {
    isal_deflate_init(&z_);
    z_.gzip_flag = IGZIP_GZIP;
    z_.level = 1;
    z_.level_buf = level_buf_.data();
    z_.level_buf_size = static_cast<uint32_t>(level_buf_.size());
  }
  BigTar &zeros(const std::string &name, std::size_t size) override {
    deflate(TarBuilder::file_header(k_tar_top + name, size));
    zeros(size + pad(size));
    return *this;
  }
  BigTar &file(const std::string &name, const std::string &data) override {
    deflate(TarBuilder::file_header(k_tar_top + name, data.size()));
    deflate(data);
    zeros(pad(data.size()));
    return *this;
  }
  std::string finish() override {
    zeros(1024);
    z_.end_of_stream = 1;
    deflate(std::string());
    return out_;
  }

 private:
  void zeros(std::size_t size) {
    static const std::string block(1 << 20, '\0');
    for (; size > 0; size -= std::min(size, block.size())) deflate(block.data(), std::min(size, block.size()));
  }
  void deflate(const std::string &data) { deflate(data.data(), data.size()); }
  void deflate(const char *data, std::size_t size) {
    z_.next_in = reinterpret_cast<uint8_t *>(const_cast<char *>(data));
    z_.avail_in = static_cast<uint32_t>(size);
    do {
      char chunk[1 << 16];
      z_.next_out = reinterpret_cast<uint8_t *>(chunk);
      z_.avail_out = sizeof chunk;
      ASSERT_EQ(isal_deflate(&z_), COMP_OK);
      out_.append(chunk, sizeof chunk - z_.avail_out);
    } while (z_.avail_in > 0 || (z_.end_of_stream && z_.internal_state.state != ZSTATE_END));
  }

  isal_zstream z_;
  std::vector<uint8_t> level_buf_;
  std::string out_;
};

// Concatenated xz streams (one each for the plain runs between large files
// of zeros, and a 64 MiB stream of zeros made once and repeated for those),
// so that a gigabyte costs no gigabyte of encoding.
class XzTar final : public BigTar {
 public:
  BigTar &zeros(const std::string &name, std::size_t size) override {
    pending_ += TarBuilder::file_header(k_tar_top + name, size);
    static const std::string k_block(k_zeros_block, '\0');
    static const std::string k_block_xz = TarBuilder::xz(k_block);
    if (size >= k_zeros_block) flush();
    for (; size >= k_zeros_block; size -= k_zeros_block) out_ += k_block_xz;
    pending_.append(size + pad(size), '\0');
    return *this;
  }
  BigTar &file(const std::string &name, const std::string &data) override {
    pending_ += TarBuilder::file_header(k_tar_top + name, data.size()) + data + std::string(pad(data.size()), '\0');
    if (pending_.size() >= k_zeros_block) flush();
    return *this;
  }
  std::string finish() override {
    pending_.append(1024, '\0');
    flush();
    return out_;
  }

 private:
  static constexpr std::size_t k_zeros_block = 64u << 20;
  void flush() {
    if (!pending_.empty()) out_ += TarBuilder::xz(pending_);
    pending_.clear();
  }
  std::string pending_;
  std::string out_;
};

// One of the release's formats, as these tests make and ask for it.
struct Format {
  const char *name;  // its KESTAVOR_ZEL_ARCHIVE value
  const char *extension;
  std::string (*compress)(const std::string &tar);
  std::unique_ptr<BigTar> (*big)();
};
void PrintTo(const Format &f, std::ostream *os) { *os << f.extension; }
const Format k_formats[] = {
    {"gz", "tar.gz", [](const std::string &tar) { return TarBuilder::gzip(tar); },
     []() -> std::unique_ptr<BigTar> { return std::make_unique<DeflatedTar>(); }},
    {"xz", "tar.xz", [](const std::string &tar) { return TarBuilder::xz(tar); },
     []() -> std::unique_ptr<BigTar> { return std::make_unique<XzTar>(); }},
};

// A text the server answers with, which the test replaces between
// installations: an answer keeps the text it began with, however long it
// takes to send, so that nothing is read while it is replaced.
class ServedText {
 public:
  ServedText &operator=(std::string text) {
    auto fresh = std::make_shared<const std::string>(std::move(text));
    std::lock_guard<std::mutex> lock(mutex_);
    text_ = std::move(fresh);
    return *this;
  }
  void clear() { *this = std::string(); }
  std::shared_ptr<const std::string> get() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return text_;
  }

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<const std::string> text_ = std::make_shared<const std::string>();
};

class StreamInstallTest : public StorageRootTest, public ::testing::WithParamInterface<Format> {
 protected:
  void SetUp() override {
    old_umask_ = umask(022);
    StorageRootTest::SetUp();
    name_ = std::string("node-v20.11.1-linux-x64.") + GetParam().extension;
    tar_path_ = "/dist/v20.11.1/" + name_;
    archive_choice_.set(GetParam().name);
    // Made once for each format.
    static std::map<std::string, std::string> made;
    std::string &archive = made[GetParam().name];
    if (archive.empty()) archive = GetParam().compress(streamed_release().tar());
    set_archive(archive);
    sums_ = sum_line(archive_);
    server_.routes().Get(k_sums_path, [this](const httplib::Request &, httplib::Response &res) {
      res.set_content(*sums_.get(), "text/plain");
    });
    server_.routes().Get(tar_path_, [this](const httplib::Request &, httplib::Response &res) {
      ++archive_requests_;
      const std::shared_ptr<const std::string> body = served_archive_.get();
      res.set_content_provider(body->size(), "application/octet-stream",
                               [this, body](std::size_t offset, std::size_t length, httplib::DataSink &sink) {
                                 // Half-way, the answer waits (a few seconds at most) until
                                 // the unpacking has made a directory that the first half holds.
                                 if (offset >= body->size() / 2 && !held_back_) {
                                   held_back_ = true;
                                   unpacking_seen_during_transfer_ = wait_for_staged("lib/node_modules/npm/bin");
                                   if (on_hold_) on_hold_();
                                 }
                                 const std::size_t half = body->size() / 2;
                                 std::size_t n = std::min<std::size_t>(length, 64 * 1024);
                                 if (offset < half) n = std::min(n, half - offset);
                                 return sink.write(body->data() + offset, n);
                               });
    });
    server_.start();
    zel::testing::set_release_base_url(server_.url().c_str());
    zel::testing::set_release_platform("linux-x64");
  }
  void TearDown() override {
    zel::testing::set_release_platform(nullptr);
    zel::testing::set_release_base_url(nullptr);
    StorageRootTest::TearDown();
    umask(old_umask_);
  }

  std::string version_dir_of(const std::string &version) const { return root("versions/" + version); }
  // R/downloads/<the archive's name>
  std::string kept() const { return root("downloads/" + name_); }
  // The checksum list's line for bytes as the archive.
  std::string sum_line(const std::string &bytes) const { return sha256_hex(bytes) + "  " + name_ + "\n"; }
  // What the server answers for the archive from now on, and archive_.
  void set_archive(const std::string &bytes) {
    archive_ = bytes;
    served_archive_ = bytes;
  }

  // Whether rel appears below a staging directory in R/downloads within a
  // few seconds.
  // The staging directory that holds it is returned in *dir, one named in
  // but left out.
  bool wait_for_staged(const std::string &rel, std::string *dir = nullptr, const std::string &but = "") {
    namespace fs = std::filesystem;
    for (int i = 0; i < 5000 && !server_.stopping(); ++i) {
      std::error_code ec;
      for (const auto &e : fs::directory_iterator(root("downloads"), ec)) {
        const std::string name = e.path().filename().string();
        if (name.rfind(".zel-unpack-", 0) == 0 && name != but && fs::exists(e.path() / rel)) {
          if (dir) *dir = name;
          return true;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }

  // The tree the same archive leaves when it is unpacked from its file.
  std::map<std::string, std::string> unstreamed_tree() {
    TempDir other;
    zel_init((other / "root").c_str());
    write_file(other.path() + "/root/downloads/" + name_, archive_);
    sums_.clear();
    EXPECT_EQ(zel_install(k_version, nullptr, nullptr), 0) << zel_last_error();
    auto out = tree(other / "root/versions/v20.11.1");
    zel_init(root_.c_str());
    return out;
  }

  HttpServer server_;
  std::string name_;      // the archive's file name
  std::string tar_path_;  // its path on the server
  ScopedEnv archive_choice_{"KESTAVOR_ZEL_ARCHIVE", nullptr};
  std::string archive_;  // what the server answers for the archive (set_archive)
  ServedText served_archive_;
  ServedText sums_;
  std::atomic<int> archive_requests_{0};
  std::atomic<bool> held_back_{false};
  std::atomic<bool> unpacking_seen_during_transfer_{false};
  std::function<void()> on_hold_;
  mode_t old_umask_ = 0;
};

TEST_P(StreamInstallTest, TheTreeIsMadeWhileTheArchiveArrivesAndReportedAfterTheTransfer) {
  const auto expected = unstreamed_tree();
  ASSERT_FALSE(expected.empty());
  sums_ = sum_line(archive_);

  ProgressLog progress;
  ASSERT_EQ(zel_install("20.11.1", ProgressLog::record, &progress), 0) << zel_last_error();
  EXPECT_TRUE(unpacking_seen_during_transfer_);
  EXPECT_EQ(archive_requests_, 1);
  EXPECT_EQ(tree(version_dir_of(k_version)), expected);
  EXPECT_EQ(read_file(kept()), archive_);
  EXPECT_TRUE(leftovers().empty());

  // Every report of the download comes first, the last at 100 %, then one
  // per entry in archive order, rising to exactly 100.
  ASSERT_GT(progress.calls.size(), k_entries);
  const std::size_t first_entry = progress.calls.size() - k_entries;
  for (std::size_t i = 1; i < first_entry; ++i) {
    EXPECT_GE(progress.calls[i].first, progress.calls[i - 1].first) << "call " << i;
  }
  EXPECT_EQ(progress.calls[first_entry - 1].first, 100.0);
  EXPECT_GT(progress.calls[first_entry - 1].second, 0.0);
  for (std::size_t i = first_entry; i < progress.calls.size(); ++i) {
    EXPECT_EQ(progress.calls[i].second, 0.0) << "call " << i;
    if (i > first_entry) {
      EXPECT_GE(progress.calls[i].first, progress.calls[i - 1].first);
    }
  }
  EXPECT_LT(progress.calls[first_entry].first, 50.0);
  EXPECT_EQ(progress.calls.back().first, 100.0);
}

TEST_P(StreamInstallTest, AChecksumMismatchLeavesNoVersionNoArchiveAndNoStaging) {
  sums_ = std::string(64, '0') + "  " + name_ + "\n";
  ProgressLog progress;
  EXPECT_EQ(zel_install(k_version, ProgressLog::record, &progress), -1);
  EXPECT_TRUE(unpacking_seen_during_transfer_);
  EXPECT_EQ(std::string(zel_last_error()).rfind("Checksum mismatch for " + kept(), 0), 0u)
      << zel_last_error();
  EXPECT_FALSE(std::filesystem::exists(version_dir_of(k_version)));
  EXPECT_TRUE(names_in(root("downloads")).empty());
  EXPECT_TRUE(names_in(root("versions")).empty());
  // Nothing of the unpacking was reported: the download's reports rise to
  // 100, and none follows.
  ASSERT_FALSE(progress.calls.empty());
  EXPECT_EQ(progress.calls.back().first, 100.0);
  EXPECT_GT(progress.calls.back().second, 0.0);
}

TEST_P(StreamInstallTest, AFailedCallbackAfterTheTransferEndsTheUnpackingCleanly) {
  // Throws at the second entry's report, the first after the download's
  // last (which alone reports 100 with a rate).
  struct Throwing {
    bool downloaded = false;
    int entries = 0;
    static void cb(void *self, double percent, double rate) {
      auto *t = static_cast<Throwing *>(self);
      if (rate > 0.0 && percent == 100.0) t->downloaded = true;
      if (t->downloaded && rate == 0.0 && ++t->entries == 2) throw std::runtime_error("stop");
    }
  } throwing;
  EXPECT_EQ(zel_install(k_version, Throwing::cb, &throwing), -1);
  EXPECT_STREQ(zel_last_error(), "Progress callback failed");
  EXPECT_EQ(throwing.entries, 2);
  EXPECT_FALSE(std::filesystem::exists(version_dir_of(k_version)));
  // The archive is complete and verified: it is kept, as after any failed
  // unpacking.
  EXPECT_EQ(read_file(kept()), archive_);
  EXPECT_TRUE(leftovers().empty());
}

TEST_P(StreamInstallTest, KilledMidTransferLeavesNothingTheNextInstallationKeeps) {
  const auto expected = unstreamed_tree();
  sums_ = sum_line(archive_);
  // The test kills the installing child while the server holds the answer
  // back with part of the tree made.
  Pipe held, release;
  on_hold_ = [&] {
    held.send();
    release.receive();
  };
  {
    Child child([] { return zel_install(k_version, nullptr, nullptr) == 0 ? 0 : 1; });
    ASSERT_TRUE(held.receive());
    EXPECT_TRUE(unpacking_seen_during_transfer_);
    EXPECT_EQ(child.kill(), -SIGKILL);
  }
  release.send();
  EXPECT_FALSE(std::filesystem::exists(version_dir_of(k_version)));
  EXPECT_STREQ(zel_list_installed_json(), "[]");
  EXPECT_FALSE(leftovers().empty());

  on_hold_ = nullptr;
  held_back_ = false;
  ASSERT_EQ(zel_install(k_version, nullptr, nullptr), 0) << zel_last_error();
  EXPECT_EQ(tree(version_dir_of(k_version)), expected);
  EXPECT_TRUE(leftovers().empty());
}

// A reset half-way through the body, once the unpacking has begun; the
// retry's answer either continues the file (206) or, from a server that
// ignores the range, brings the whole file again (200): the tree is the
// archive's either way, the second time in a staging directory made
// afresh.
TEST_P(StreamInstallTest, AResetMidStreamIsResumedOrTakenAgainFromTheStart) {
  const auto expected = unstreamed_tree();
  sums_ = sum_line(archive_);
  for (const bool honour_range : {true, false}) {
    SCOPED_TRACE(honour_range ? "resumed with a 206" : "taken again with a 200");
    std::vector<std::string> ranges;
    std::string first_staging;
    bool unpacked_afresh = false;
    int archive_requests = 0;
    zel_test::ScriptedServer raw([&](const zel_test::RawRequest &req, zel_test::RawConnection &c) {
      if (req.target == k_sums_path) {
        const std::shared_ptr<const std::string> sums = sums_.get();
        c.send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(sums->size()) +
               "\r\nConnection: close\r\n\r\n" + *sums);
        return;
      }
      if (req.target != tar_path_) {
        c.send("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        return;
      }
      ++archive_requests;
      ranges.push_back(req.header("range"));
      const std::size_t half = archive_.size() / 2;
      if (archive_requests == 1) {
        c.send("HTTP/1.1 200 OK\r\nETag: \"a-1\"\r\nContent-Length: " + std::to_string(archive_.size()) +
               "\r\nConnection: close\r\n\r\n" + archive_.substr(0, half));
        // The unpacking has made part of the tree when the body breaks off.
        unpacking_seen_during_transfer_ = wait_for_staged("lib/node_modules/npm/bin", &first_staging);
        c.reset();
        return;
      }
      const std::size_t first = honour_range && req.header("if-range") == "\"a-1\"" ? half : 0;
      std::string head = first ? "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes " + std::to_string(first) +
                                     "-" + std::to_string(archive_.size() - 1) + "/" +
                                     std::to_string(archive_.size()) + "\r\n"
                               : std::string("HTTP/1.1 200 OK\r\n");
      c.send(head + "ETag: \"a-1\"\r\nContent-Length: " + std::to_string(archive_.size() - first) +
             "\r\nConnection: close\r\n\r\n" + archive_.substr(first, half - first));
      // A body taken again from its start is followed into a staging
      // directory made afresh while it arrives.
      if (!first) unpacked_afresh = wait_for_staged("lib/node_modules/npm/bin", nullptr, first_staging);
      c.send(archive_.substr(std::max(first, half)));
    });
    zel::testing::set_release_base_url(raw.url().c_str());
    zel_test::RecordedWaits waits;
    ProgressLog progress;
    ASSERT_EQ(zel_install(k_version, ProgressLog::record, &progress), 0) << zel_last_error();
    EXPECT_TRUE(unpacking_seen_during_transfer_);
    EXPECT_EQ(archive_requests, 2);
    ASSERT_EQ(ranges.size(), 2u);
    EXPECT_EQ(ranges[1], "bytes=" + std::to_string(archive_.size() / 2) + "-");
    EXPECT_EQ(tree(version_dir_of(k_version)), expected);
    EXPECT_EQ(read_file(kept()), archive_);
    EXPECT_TRUE(leftovers().empty());
    EXPECT_FALSE(first_staging.empty());
    EXPECT_EQ(unpacked_afresh, !honour_range);
    EXPECT_FALSE(std::filesystem::exists(root("downloads/" + first_staging)));
    // One report per entry after the download's, whichever way it ended.
    ASSERT_GT(progress.calls.size(), k_entries);
    EXPECT_EQ(progress.calls.back().first, 100.0);
    EXPECT_EQ(progress.calls[progress.calls.size() - k_entries - 1].first, 100.0);
    for (std::size_t i = progress.calls.size() - k_entries; i < progress.calls.size(); ++i) {
      EXPECT_EQ(progress.calls[i].second, 0.0);
    }
    std::filesystem::remove_all(version_dir_of(k_version));
    std::filesystem::remove(kept());
    unpacking_seen_during_transfer_ = false;
  }
}

// R/versions bind-mounted onto itself: the downloads' file system seems to
// be its own, so the archive is unpacked there while it arrives, and only
// the rename finds out; the tree is then unpacked again in R/versions, from
// the archive now complete, its entries reported once.
TEST_P(StreamInstallTest, AVersionsDirectoryOnAnotherMountIsUnpackedAgainThere) {
  const auto expected = unstreamed_tree();
  sums_ = sum_line(archive_);
  Mount mounted(root("versions"), nullptr, MS_BIND, root("versions"));
  if (!mounted.ok()) GTEST_SKIP() << "cannot mount here: " << std::strerror(errno);
  ProgressLog progress;
  ASSERT_EQ(zel_install(k_version, ProgressLog::record, &progress), 0) << zel_last_error();
  EXPECT_TRUE(unpacking_seen_during_transfer_);
  EXPECT_EQ(tree(version_dir_of(k_version)), expected);
  EXPECT_EQ(read_file(kept()), archive_);
  EXPECT_TRUE(leftovers().empty());
  ASSERT_GT(progress.calls.size(), k_entries);
  EXPECT_EQ(progress.calls[progress.calls.size() - k_entries - 1].first, 100.0);
  EXPECT_GT(progress.calls[progress.calls.size() - k_entries - 1].second, 0.0);
  EXPECT_EQ(progress.calls.back().first, 100.0);
}

}  // namespace

namespace {

// What an unpacking of a download stages before the archive's digest is
// known is bounded by the bytes received: a megabyte that inflates to a
// gigabyte, or to a hundred thousand empty files, against a line that does
// not match it, makes no more than the bound allows before the mismatch
// fails the installation, and leaves nothing behind.
TEST_P(StreamInstallTest, AnArchiveThatDoesNotMatchItsLineStagesOnlyWhatItsBytesAllow) {
  held_back_ = true;  // nothing here makes the directory the server waits for
  // A megabyte that does not compress comes first and another one last: xz
  // shrinks a gigabyte of zeros to 160 KB and the hundred thousand headers
  // to about as little, which the stream between the download and the
  // unpacking would hold whole, so that the transfer could end (and the
  // mismatch be known) before the unpacking reached the bound. The last
  // megabyte keeps more than the stream holds beyond the bound.
  const std::string first = noise(1 << 20, 19);
  const std::string last = noise(1 << 20, 23);
  const std::unique_ptr<BigTar> empty_files = GetParam().big();
  empty_files->file("share/first.bin", first);
  for (int i = 0; i < 100000; ++i) empty_files->file("lib/f" + std::to_string(i), "");
  empty_files->file("share/last.bin", last);
  const struct {
    const char *name;
    std::string archive;
  } cases[] = {
      {"a gigabyte of zeros", GetParam()
                                  .big()
                                  ->file("share/first.bin", first)
                                  .zeros("share/zeros.bin", std::size_t{1} << 30)
                                  .file("share/last.bin", last)
                                  .finish()},
      {"a hundred thousand empty files", empty_files->finish()},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    set_archive(c.archive);
    // Far more than the stream holds, after the bound too: the transfer
    // cannot end before the unpacking reaches the bound.
    ASSERT_GT(archive_.size(), 3 * zel::byte_stream::k_capacity);
    ASSERT_GT(last.size(), 3 * zel::byte_stream::k_capacity);
    sums_ = sum_line(archive_ + "x");
    const unsigned long long written_before = zel::testing::unpacked_bytes();
    const unsigned held_before = zel::testing::held_unpackings();
    EXPECT_EQ(zel_install(k_version, nullptr, nullptr), -1);
    const unsigned long long written = zel::testing::unpacked_bytes() - written_before;
    EXPECT_EQ(std::string(zel_last_error()).rfind("Checksum mismatch for ", 0), 0u) << zel_last_error();
    EXPECT_LE(written, zel::k_staging_ratio * archive_.size() + zel::k_staging_margin)
        << "an archive of " << archive_.size() << " bytes wrote " << written;
    EXPECT_EQ(zel::testing::held_unpackings() - held_before, 1u);
    EXPECT_FALSE(std::filesystem::exists(version_dir_of(k_version)));
    EXPECT_TRUE(names_in(root("downloads")).empty());
    EXPECT_TRUE(names_in(root("versions")).empty());
  }
}

// The same kind of archive, whole and correct: held at the bound until its
// digest has matched, then unpacked on from its file, the bytes that came
// after the bound included; without a checksum list nothing will be
// checked and nothing is held. Either way the tree is the archive's and its
// entries are reported once.
TEST_P(StreamInstallTest, AnArchiveBeyondTheBoundIsUnpackedWholeOnceItsCheckHasPassed) {
  held_back_ = true;
  const std::size_t zeros = 96u << 20;
  const std::string after = noise(3 << 20, 17);
  set_archive(
      GetParam().big()->zeros("share/zeros.bin", zeros).file("share/after.bin", after).file("bin/node", "n").finish());
  ASSERT_LT(archive_.size(), std::size_t{4} << 20);
  const struct {
    const char *name;
    bool with_list;
    unsigned held;
  } cases[] = {
      {"a matching line", true, 1},
      {"no checksum list", false, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    sums_ = c.with_list ? sum_line(archive_) : "";
    const unsigned held_before = zel::testing::held_unpackings();
    ProgressLog progress;
    ASSERT_EQ(zel_install(k_version, ProgressLog::record, &progress), 0) << zel_last_error();
    EXPECT_EQ(zel::testing::held_unpackings() - held_before, c.held);
    const std::string dir = version_dir_of(k_version);
    EXPECT_EQ(std::filesystem::file_size(dir + "/share/zeros.bin"), zeros);
    EXPECT_EQ(read_file(dir + "/share/after.bin"), after);
    EXPECT_EQ(read_file(dir + "/bin/node"), "n");
    EXPECT_EQ(read_file(kept()), archive_);
    EXPECT_TRUE(leftovers().empty());
    // The download's reports, then one for each of the three entries.
    ASSERT_GE(progress.calls.size(), 4u);
    EXPECT_EQ(progress.calls[progress.calls.size() - 4].first, 100.0);
    EXPECT_EQ(progress.calls.back(), std::make_pair(100.0, 0.0));
    std::filesystem::remove_all(dir);
    std::filesystem::remove(kept());
  }
}

}  // namespace

namespace {
std::string format_name(const ::testing::TestParamInfo<Format> &info) { return info.param.name; }
INSTANTIATE_TEST_SUITE_P(Formats, StreamInstallTest, ::testing::ValuesIn(k_formats), format_name);
}  // namespace
