// Which archive a linux-x64 installation downloads when no format is
// forced: the record a root keeps of its last download, the plan made from
// it, and, through the loopback server, a probed .tar.xz abandoned for the
// .tar.gz or kept, leaving nothing of the abandoned one behind. Forced
// formats and the fallback to the .tar.gz are in test_install_tar.cpp.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>
#include <map>
#include <string>
#include <vector>

#include "install_format.hpp"
#include "kestavor-zel.h"
#include "noise.hpp"
#include "scoped_env.hpp"
#include "sha256_hex.hpp"
#include "tar_builder.hpp"
#include "test_install_support.hpp"
#include "testing.hpp"

using namespace zel_test;
using zel::format_plan;
using zel::transfer_record;

namespace {

TEST(TransferRecordTest, ReadsWhatItWritesAndTakesAnythingElseForNoKnowledge) {
  const struct {
    const char *text;
    double link;
    bool exact;
    double xz;
  } cases[] = {
      {"link 12500000 exact\nxz 23000000\n", 12500000, true, 23000000},
      {"link 80000000 at-least\n", 80000000, false, 0},
      {"xz 9000000\n", 0, false, 9000000},
      {"", 0, false, 0},
      {"link 12500000 exact", 0, false, 0},           // cut short: no line end
      {"link 12500000 roughly\n", 0, false, 0},       // no such kind
      {"link -5 exact\n", 0, false, 0},               // no rate
      {"link 0 exact\n", 0, false, 0},                // nor this
      {"link 12500000 exact \n", 0, false, 0},        // anything after it
      {"link 12500000 exact\nspeed 3\n", 0, false, 0},  // a line of another kind
      {"\x7f" "ELF\n", 0, false, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    const transfer_record r = zel::parse_transfer_record(c.text);
    EXPECT_EQ(r.link_rate, c.link);
    EXPECT_EQ(r.link_exact, c.exact);
    EXPECT_EQ(r.xz_rate, c.xz);
    if (c.link > 0 || c.xz > 0) {
      EXPECT_EQ(zel::format_transfer_record(r), c.text);
    }
  }
  // A record longer than any the library writes is none.
  EXPECT_EQ(zel::parse_transfer_record(std::string(300, '\n')).xz_rate, 0);
  EXPECT_EQ(zel::parse_transfer_record("link 1 exact\n" + std::string(300, ' ')).link_rate, 0);
}

// The .tar.gz is the sooner beyond about 1.8 times the xz decoding's rate
// (less the tar reader's share): 37.7 MB/s for the default of 23 MB/s.
TEST(FormatPlanTest, TheLinkOnRecordDecidesUnlessAFormatIsForced) {
  using zel::archive_preference;
  const struct {
    const char *what;
    archive_preference preference;
    transfer_record record;
    format_plan plan;
  } cases[] = {
      {"nothing known", archive_preference::automatic, {}, format_plan::probe},
      {"a slow link", archive_preference::automatic, {10e6, true, 0}, format_plan::xz},
      {"a link just below the break-even", archive_preference::automatic, {36e6, true, 0}, format_plan::xz},
      {"a link just above it", archive_preference::automatic, {39e6, true, 0}, format_plan::gz},
      {"a fast link", archive_preference::automatic, {100e6, true, 0}, format_plan::gz},
      {"a link at least as fast as a slow one", archive_preference::automatic, {10e6, false, 0}, format_plan::probe},
      {"a link at least as fast as a fast one", archive_preference::automatic, {100e6, false, 0}, format_plan::gz},
      {"a slow decoder makes a moderate link the .tar.gz's", archive_preference::automatic, {20e6, true, 8e6},
       format_plan::gz},
      {"a fast decoder keeps a fast link the .tar.xz's", archive_preference::automatic, {50e6, true, 40e6},
       format_plan::xz},
      {"forced .tar.gz on a slow link", archive_preference::gz, {1e6, true, 0}, format_plan::gz},
      {"forced .tar.xz on a fast link", archive_preference::xz, {1e9, true, 0}, format_plan::xz},
      {"forced .tar.xz, nothing known", archive_preference::xz, {}, format_plan::xz},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(zel::plan_format(c.preference, c.record), c.plan);
  }
}

const std::string k_tar_top = "node-v20.11.1-linux-x64/";
const std::string k_gz_name = "node-v20.11.1-linux-x64.tar.gz";
const std::string k_xz_name = "node-v20.11.1-linux-x64.tar.xz";

// Probes over the first 256 KiB of the body (past the first 64 KiB) and
// reckons with xz_rate: 1 makes the .tar.gz win on any link, 1e15 the
// .tar.xz.
void probe_deciding(double xz_rate) { zel::testing::set_format_probe(64 << 10, 256 << 10, xz_rate); }
constexpr double k_gz_wins = 1;
constexpr double k_xz_wins = 1e15;

class FormatChoiceTest : public InstallTest {
 protected:
  void SetUp() override {
    InstallTest::SetUp();
    zel::testing::set_release_platform("linux-x64");
    // A release larger than the sample the xz decoding's rate is taken from.
    TarBuilder tar;
    tar.dir(k_tar_top).dir(k_tar_top + "bin/").file(k_tar_top + "bin/node", noise(5 << 20, 1), 0755);
    for (int i = 0; i < 20; ++i) tar.file(k_tar_top + "lib/f" + std::to_string(i), noise(1000 + i, i + 2));
    entries_ = 22;
    gz_ = TarBuilder::gzip(tar.tar());
    xz_ = TarBuilder::xz(tar.tar());
    served_["/dist/v20.11.1/" + k_gz_name] = gz_;
    served_["/dist/v20.11.1/" + k_xz_name] = xz_;
    served_["/dist/v20.11.1/SHASUMS256.txt"] =
        sha256_hex(gz_) + "  " + k_gz_name + "\n" + sha256_hex(xz_) + "  " + k_xz_name + "\n";
  }
  void TearDown() override {
    zel::testing::set_format_probe(0, 0, 0);
    zel::testing::set_release_platform(nullptr);
    InstallTest::TearDown();
  }

  // The archives requested since the last call, by extension.
  std::vector<std::string> asked() {
    std::vector<std::string> out;
    const std::vector<std::string> all = requested();
    for (std::size_t i = seen_; i < all.size(); ++i) {
      if (all[i].find("/node-") != std::string::npos) out.push_back(all[i].substr(all[i].find(".tar.") + 1));
    }
    seen_ = all.size();
    return out;
  }
  // Removes the version and its kept archive, and keeps the record.
  void forget_version() {
    ASSERT_EQ(zel_uninstall(k_version), 0) << zel_last_error();
    std::filesystem::remove(root("downloads/" + k_gz_name));
    std::filesystem::remove(root("downloads/" + k_xz_name));
  }

  std::string gz_, xz_;
  int entries_ = 0;
  std::size_t seen_ = 0;
  ScopedEnv choice_{"KESTAVOR_ZEL_ARCHIVE", nullptr};
};

// A root that knows nothing: the .tar.xz is downloaded and unpacked while
// it arrives; once its first megabytes say that the .tar.gz would be done
// sooner, it is abandoned with all it unpacked, and the .tar.gz installed
// (or, where there is none, the .tar.xz after all), its entries reported
// once; otherwise it is kept. Either way the root
// then remembers the link, and after a .tar.xz how fast it decoded.
TEST_F(FormatChoiceTest, AProbedTarXzIsAbandonedForTheTarGzWhenThatIsSoonerAndKeptOtherwise) {
  const struct {
    const char *what;
    double xz_rate;
    bool gz_published;
    std::vector<std::string> asked;
    const std::string *kept;
  } cases[] = {
      {"the .tar.gz sooner", k_gz_wins, true, {"tar.xz", "tar.gz"}, &k_gz_name},
      {"the .tar.xz sooner", k_xz_wins, true, {"tar.xz"}, &k_xz_name},
      // The .tar.xz is taken again, as it is, when the .tar.gz is missing.
      {"the .tar.gz sooner, but missing", k_gz_wins, false, {"tar.xz", "tar.gz", "tar.xz"}, &k_xz_name},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove(root("transfer-rate"));
    if (!c.gz_published) {
      served_.erase("/dist/v20.11.1/" + k_gz_name);
      served_.erase("/dist/v20.11.1/SHASUMS256.txt");
    }
    probe_deciding(c.xz_rate);
    ProgressLog progress;
    ASSERT_EQ(zel_install(k_version, ProgressLog::record, &progress), 0) << zel_last_error();
    EXPECT_EQ(asked(), c.asked);
    EXPECT_EQ(names_in(root("downloads")), std::vector<std::string>{*c.kept});
    EXPECT_EQ(read_file(root("downloads/" + *c.kept)), *c.kept == k_gz_name ? gz_ : xz_);
    EXPECT_EQ(read_file(version_dir() + "/bin/node"), noise(5 << 20, 1));
    EXPECT_EQ(tree(version_dir()).size(), static_cast<std::size_t>(entries_ + 1));  // and lib/
    EXPECT_TRUE(leftovers().empty());
    // The entries once each (the rate 0), after the download's last report
    // (a rate above 0, at 100); a download's first reports may have the
    // rate 0 too.
    std::size_t last_download = 0;
    for (std::size_t i = 0; i < progress.calls.size(); ++i) {
      if (progress.calls[i].second > 0.0) last_download = i;
    }
    ASSERT_FALSE(progress.calls.empty());
    EXPECT_EQ(progress.calls[last_download].first, 100.0);
    EXPECT_EQ(progress.calls.size() - last_download - 1, static_cast<std::size_t>(entries_));
    const transfer_record learned = zel::read_transfer_record();
    EXPECT_GT(learned.link_rate, 0);
    EXPECT_EQ(learned.xz_rate > 0, *c.kept == k_xz_name);
    forget_version();
  }
}

// What the root remembers decides without a probe, unless it knows only
// that the link was at least so fast, or nothing it can read: a record
// that is a directory, a FIFO or not a record at all is no knowledge (and
// the FIFO is never waited on). The probe here always finds the .tar.gz
// sooner, so a probe shows as both archives asked for.
TEST_F(FormatChoiceTest, WhatTheRootRemembersDecidesWithoutAProbe) {
  probe_deciding(k_gz_wins);
  const struct {
    const char *what;
    std::function<void(const std::string &)> make;
    std::vector<std::string> asked;
  } cases[] = {
      {"a fast link", [](const std::string &p) { write_file(p, "link 1000000000 exact\n"); }, {"tar.gz"}},
      {"a slow link", [](const std::string &p) { write_file(p, "link 1000000 exact\n"); }, {"tar.xz"}},
      {"a link at least as fast as a fast one",
       [](const std::string &p) { write_file(p, "link 1000000000 at-least\n"); }, {"tar.gz"}},
      {"a link at least as fast as a slow one", [](const std::string &p) { write_file(p, "link 1000000 at-least\n"); },
       {"tar.xz", "tar.gz"}},
      {"no record", [](const std::string &) {}, {"tar.xz", "tar.gz"}},
      {"not a record", [](const std::string &p) { write_file(p, "fast, I think\n"); }, {"tar.xz", "tar.gz"}},
      {"a directory", [](const std::string &p) { std::filesystem::create_directory(p); }, {"tar.xz", "tar.gz"}},
      {"a FIFO", [](const std::string &p) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); }, {"tar.xz", "tar.gz"}},
  };
  const std::string record = root("transfer-rate");
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(record);
    c.make(record);
    ASSERT_EQ(zel_install(k_version, nullptr, nullptr), 0) << zel_last_error();
    EXPECT_EQ(asked(), c.asked);
    EXPECT_EQ(read_file(version_dir() + "/bin/node"), noise(5 << 20, 1));
    EXPECT_TRUE(leftovers().empty());
    forget_version();
  }
}

// A part that an earlier call kept is continued before anything else is
// tried, whichever format it is and whatever the root would choose; the
// other format is not asked for. A part that holds the whole archive needs
// no request at all, and its bytes, read from the disk, teach the root
// nothing of its link.
TEST_F(FormatChoiceTest, AKeptPartOfEitherFormatIsContinuedFirst) {
  tagged_ = true;  // the archives can be resumed
  probe_deciding(k_xz_wins);
  // Ends a download half-way (or once all has arrived, at its report of
  // 100 %), which keeps what arrived as a part.
  struct Stop {
    double at;
    static void cb(void *self, double percent, double rate) {
      if (rate > 0 && percent >= static_cast<Stop *>(self)->at) throw std::runtime_error("stop");
    }
  };
  const struct {
    const char *what;
    const char *forced;   // the format the first, stopped call downloads
    bool whole;           // that call received all of it
    const char *record;   // what the root then says of its link
    const std::string *continued;
  } cases[] = {
      {"a part of the .tar.gz, where the .tar.xz would be probed", "gz", false, nullptr, &k_gz_name},
      {"a part of the .tar.xz, where the .tar.gz would be taken", "xz", false, "link 1000000000 exact\n",
       &k_xz_name},
      {"a whole .tar.gz, where the .tar.xz would be probed", "gz", true, nullptr, &k_gz_name},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    choice_.set(c.forced);
    Stop stop{c.whole ? 100.0 : 50.0};
    EXPECT_EQ(zel_install(k_version, Stop::cb, &stop), -1);
    EXPECT_STREQ(zel_last_error(), "Progress callback failed");
    const std::vector<std::string> kept = temporaries_in(root("downloads"));
    ASSERT_EQ(kept.size(), 1u);
    const std::string part = root("downloads/" + kept[0]);
    // However much the loopback link had delivered by then, the part holds
    // half: a resume goes by what the file holds.
    if (!c.whole) std::filesystem::resize_file(part, std::filesystem::file_size(part) / 2);
    choice_.set(nullptr);
    std::filesystem::remove(root("transfer-rate"));
    if (c.record) write_file(root("transfer-rate"), c.record);
    asked();
    const std::size_t before = ranges().size();
    ASSERT_EQ(zel_install(k_version, nullptr, nullptr), 0) << zel_last_error();
    if (c.whole) {
      EXPECT_TRUE(asked().empty());
      EXPECT_EQ(zel::read_transfer_record().link_rate, 0);
    } else {
      EXPECT_EQ(asked(), std::vector<std::string>{c.continued->substr(c.continued->find(".tar.") + 1)});
      // The one archive request asked for the rest.
      std::vector<std::string> archive_ranges;
      const std::vector<std::string> all = ranges();
      const std::vector<std::string> paths = requested();
      for (std::size_t i = before; i < all.size(); ++i) {
        if (paths[i].find("/node-") != std::string::npos) archive_ranges.push_back(all[i]);
      }
      ASSERT_EQ(archive_ranges.size(), 1u);
      EXPECT_EQ(archive_ranges[0].rfind("bytes=", 0), 0u);
      EXPECT_NE(archive_ranges[0], "bytes=0-");
    }
    EXPECT_EQ(names_in(root("downloads")), std::vector<std::string>{*c.continued});
    EXPECT_EQ(read_file(version_dir() + "/bin/node"), noise(5 << 20, 1));
    EXPECT_TRUE(leftovers().empty());
    forget_version();
  }
}

}  // namespace
