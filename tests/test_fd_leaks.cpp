// Every entry point closes what it opened, on its failure paths above all:
// the library lives in someone else's process, where a descriptor lost per
// failed call adds up. Each case arranges one row of a failure table, makes
// the failing call (checking that it failed the way its table says, so the
// intended path is the one measured) and counts the open descriptors around it.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>
#include <vector>

#include "fd_count.hpp"
#include "http_server.hpp"
#include "kestavor-zel.h"
#include "retry_waits.hpp"
#include "storage_root.hpp"
#include "temp_dir.hpp"
#include "testing.hpp"
#include "zip_builder.hpp"

namespace fs = std::filesystem;
using zel_test::leaves_no_fd;
using zel_test::write_file;
using zel_test::ZipBuilder;

namespace {

// Runs one parameterised test over four tables of cases: remote listings, installs, work on
// installed versions, and version detection. A case's arrange step registers routes on the
// fixture's HTTP server or seeds files under the storage root; then the server starts, and the
// case's call runs inside leaves_no_fd. SetUp aims the library at that server with
// set_release_base_url, which an arrange step may override and TearDown clears. The checks read
// zel_last_error(), so they must directly follow the call they judge.
class FdLeakTest;

struct Case {
  const char *name;
  // May be left empty, written {} in the tables; the test body checks for that, because calling an
  // empty std::function throws.
  std::function<void(FdLeakTest &)> arrange;  // runs before the server starts
  std::function<void(FdLeakTest &)> call;     // the failing call, with its result checked
};

// GoogleTest finds this by argument-dependent lookup. Without it a failing case would be printed
// as the raw bytes of its struct.
void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }

class FdLeakTest : public zel_test::StorageRootTest, public ::testing::WithParamInterface<Case> {
 public:
  void SetUp() override {
    StorageRootTest::SetUp();
    zel::testing::set_release_base_url(server.url().c_str());
  }
  void TearDown() override {
    // Clears the override while the server member still exists, so that a later test in this
    // process does not inherit the URL of a server that is gone.
    zel::testing::set_release_base_url(nullptr);
    StorageRootTest::TearDown();
  }

  using StorageRootTest::root;
  std::string archive() const { return root("downloads/node-v1.0.0-win-x64.zip"); }
  std::string version_dir() const { return root("versions/v1.0.0"); }
  // Answers every request with status and body.
  void answer(int status, const std::string &body) {
    // The pattern matches any path, so the index, a checksum list and an archive would all get
    // this same answer. The handler runs after answer() has returned, hence the captures by value.
    server.routes().Get(".*", [status, body](const httplib::Request &, httplib::Response &res) {
      res.status = status;
      res.set_content(body, "application/octet-stream");
    });
  }
  void stale_cache(const std::string &content) {
    write_file(root("index_cache.json"), content);
    const time_t old = time(nullptr) - 7200;
    utimbuf times{old, old};
    // Has to come after the write, which sets the modification time to now. 7200 seconds put the
    // file two hours into the past.
    utime(root("index_cache.json").c_str(), &times);
  }

  zel_test::HttpServer server;
  zel_test::RefusingPort refusing;
  zel_test::RecordedWaits waits;  // retries are taken at once
  // tmp_ belongs to the base class and is therefore constructed before this initialiser runs. The
  // directory itself is not created here; the cases that need it do so.
  std::string project = tmp_ / "project";
};

// Compares the whole message. Cases whose message ends in details that vary use rfind(prefix, 0)
// == 0 instead, which is a starts-with test.
void expect_error(const std::string &expected) { EXPECT_EQ(zel_last_error(), expected); }

// Top directory of the test archives. The library drops this first component: the entry
// node-v1.0.0-win-x64/b is reported as versions/v1.0.0/b.
const std::string k_top = "node-v1.0.0-win-x64/";
// One valid release with an LTS name, so that the listing is non-empty with argument 0 and with 1.
// That is how the stale-cache cases see that the cache was used.
const std::string k_index = R"([{"version":"v20.11.1","lts":"Iron"}])";

// Announces 1000 bytes, sends 500 and closes the connection.
void truncated(FdLeakTest &t) {
  t.server.routes().Get(".*", [](const httplib::Request &, httplib::Response &res) {
    // httplib calls the provider again until 1000 bytes are delivered. The first call, at offset
    // 0, writes 500; the second comes with offset 500 and returns false, which makes the server
    // drop the connection.
    res.set_content_provider(1000, "application/octet-stream", [](std::size_t offset, std::size_t, httplib::DataSink &sink) {
      return offset == 0 && sink.write(std::string(500, 'x').data(), 500);
    });
  });
}

// Replaces the URL that SetUp installed. The fixture's server still starts afterwards but is not
// the one addressed.
void refused(FdLeakTest &t) { zel::testing::set_release_base_url(t.refusing.url().c_str()); }

// A checksum list for v1.0.0 whose one line names file with a digest that
// matches nothing here, published without a signature.
const std::string k_wrong_digest(64, 'a');
void sums_naming(FdLeakTest &t, const std::string &file) {
  // Digest, two spaces, file name: the line format that sha256sum prints.
  const std::string list = k_wrong_digest + "  " + file + "\n";
  t.server.routes().Get("/dist/v1.0.0/SHASUMS256.txt", [list](const httplib::Request &, httplib::Response &res) {
    res.set_content(list, "text/plain");
  });
  // The 404 is spelled out because a case may add a catch-all route afterwards, which would
  // otherwise answer the signature requests with status 200.
  t.server.routes().Get("/dist/v1.0.0/SHASUMS256.txt.(sig|asc)",
                        [](const httplib::Request &, httplib::Response &res) { res.status = 404; });
}
// Built during static initialisation, which follows the order of definition within a file, so it
// must stay below k_top.
const std::string k_small_zip = ZipBuilder().file(k_top + "node.exe", "MZ").bytes();

const Case k_listing_cases[] = {
    {"NoCacheAndNoServer", refused,
     [](FdLeakTest &t) {
       EXPECT_STREQ(zel_list_remote_json(0), "[]");
       // The refused download makes the listing fall back to the cache. The missing cache file is
       // the later failure, so it is the one reported.
       expect_error("Failed to open index cache: " + t.root("index_cache.json"));
     }},
    {"StaleCacheAndAnHttpError", [](FdLeakTest &t) { t.answer(404, "<html>404</html>"); t.stale_cache(k_index); },
     [](FdLeakTest &) {
       // The stale cache supplies the list while the last error still holds the HTTP failure: a
       // non-empty result does not mean that nothing went wrong.
       EXPECT_STRNE(zel_list_remote_json(1), "[]");
       expect_error("HTTP response code: 404");
     }},
    {"StaleCacheAndABodyCutShort", [](FdLeakTest &t) { truncated(t); t.stale_cache(k_index); },
     [](FdLeakTest &) {
       EXPECT_STRNE(zel_list_remote_json(0), "[]");
       // Only the prefix is compared, since the rest is curl's own wording for a short transfer.
       EXPECT_EQ(std::string(zel_last_error()).rfind("curl failed: ", 0), 0u) << zel_last_error();
     }},
    {"AnswerThatIsNotJson", [](FdLeakTest &t) { t.answer(200, "<html>portal</html>"); },
     [](FdLeakTest &) {
       EXPECT_STREQ(zel_list_remote_json(0), "[]");
       expect_error("Failed to parse index JSON");
     }},
    {"CacheThatIsNotJson", [](FdLeakTest &t) { write_file(t.root("index_cache.json"), "[{\"version\":}]"); },
     [](FdLeakTest &) {
       EXPECT_STREQ(zel_list_remote_json(0), "[]");
       expect_error("Failed to parse index JSON");
     }},
    {"CacheThatIsNoArray", [](FdLeakTest &t) { write_file(t.root("index_cache.json"), "{}"); },
     [](FdLeakTest &) {
       // The text {} parses as JSON, so this gets past the parse error of the previous case and
       // reaches the check of the root's type.
       EXPECT_STREQ(zel_list_remote_json(1), "[]");
       expect_error("Index JSON root is not an array");
     }},
    {"CacheThatIsADirectory", [](FdLeakTest &t) { fs::create_directories(t.root("index_cache.json/x")); },
     [](FdLeakTest &) { EXPECT_STREQ(zel_list_remote_json(0), "[]"); }},
};

const Case k_install_cases[] = {
    {"EmptyVersion", {},
     [](FdLeakTest &) {
       EXPECT_EQ(zel_install("", nullptr, nullptr), -1);
       expect_error("Version cannot be empty");
     }},
    {"DownloadRefused", refused,
     [](FdLeakTest &) {
       EXPECT_EQ(zel_install("1.0.0", nullptr, nullptr), -1);
       // The count is one first try plus one retry. The recorded waits keep that retry from
       // slowing the test.
       expect_error("curl failed: Couldn't connect to server (after 2 attempts)");
     }},
    {"DownloadNotFound", [](FdLeakTest &t) { t.answer(404, "<html>404</html>"); },
     [](FdLeakTest &) {
       EXPECT_EQ(zel_install("1.0.0", nullptr, nullptr), -1);
       expect_error("HTTP response code: 404");
     }},
    {"DownloadCutShort", truncated,
     [](FdLeakTest &t) {
       EXPECT_EQ(zel_install("1.0.0", nullptr, nullptr), -1);
       EXPECT_EQ(std::string(zel_last_error()).rfind("curl failed: ", 0), 0u) << zel_last_error();
       // A partial file under the final name would be taken for a kept archive by the next
       // install, so it must not be there.
       EXPECT_FALSE(zel_test::exists(t.archive()));
     }},
    {"ChecksumMismatchOfADownload",
     [](FdLeakTest &t) {
       // Must come before answer(): httplib takes the first route that matches, and the catch-all
       // would otherwise serve the zip as the checksum list.
       sums_naming(t, "node-v1.0.0-win-x64.zip");
       t.answer(200, k_small_zip);
     },
     [](FdLeakTest &t) {
       EXPECT_EQ(zel_install("1.0.0", nullptr, nullptr), -1);
       EXPECT_EQ(std::string(zel_last_error()).rfind("Checksum mismatch for " + t.archive(), 0), 0u) << zel_last_error();
     }},
    {"ChecksumMismatchOfAKeptArchive",
     [](FdLeakTest &t) {
       sums_naming(t, "node-v1.0.0-win-x64.zip");
       // The archive is put in place and no route serves it, so the mismatch can only concern the
       // file already on disk.
       write_file(t.archive(), k_small_zip);
     },
     [](FdLeakTest &t) {
       EXPECT_EQ(zel_install("1.0.0", nullptr, nullptr), -1);
       EXPECT_EQ(std::string(zel_last_error()).rfind("Checksum mismatch for " + t.archive(), 0), 0u) << zel_last_error();
     }},
    {"NoChecksumForTheArchive", [](FdLeakTest &t) { sums_naming(t, "node-v1.0.0-linux-x64.tar.gz"); },
     [](FdLeakTest &t) {
       EXPECT_EQ(zel_install("1.0.0", nullptr, nullptr), -1);
       // The archive has no route either, so the missing checksum has to be reported ahead of the
       // 404 that a download would get.
       expect_error("No checksum for node-v1.0.0-win-x64.zip in " + t.server.url() + "/dist/v1.0.0/SHASUMS256.txt");
     }},
    {"NoDownloadsDirectory", [](FdLeakTest &t) { fs::remove_all(t.root("downloads")); },
     [](FdLeakTest &t) {
       EXPECT_EQ(zel_install("1.0.0", nullptr, nullptr), -1);
       // No route serves the archive, yet the expected error is the one from opening the target
       // file, not an HTTP status.
       expect_error("fopen failed for " + t.archive());
     }},
    {"ArchiveThatIsNoZip", [](FdLeakTest &t) { write_file(t.archive(), std::string(4096, 'j')); },
     [](FdLeakTest &t) {
       EXPECT_EQ(zel_install("1.0.0", nullptr, nullptr), -1);
       expect_error("miniz failed to open zip archive: " + t.archive());
     }},
    {"ArchiveOfZeroLength", [](FdLeakTest &t) { write_file(t.archive(), ""); },
     [](FdLeakTest &t) {
       EXPECT_EQ(zel_install("1.0.0", nullptr, nullptr), -1);
       expect_error("miniz failed to open zip archive: " + t.archive());
     }},
    {"EntryWithAWrongCrc",
     [](FdLeakTest &t) {
       // set_crc changes the entry added last, which is b. Entry a unpacks first, so the failure
       // comes with the installation already under way.
       ZipBuilder().file(k_top + "a", "aaaa").file(k_top + "b", std::string(9000, 'b')).set_crc(1).write(t.archive());
     },
     [](FdLeakTest &t) {
       EXPECT_EQ(zel_install("1.0.0", nullptr, nullptr), -1);
       expect_error("Failed to extract: " + t.version_dir() + "/b");
     }},
    {"EntryThatClimbsOut", [](FdLeakTest &t) { ZipBuilder().file(k_top + "a", "a").file(k_top + "../x", "x").write(t.archive()); },
     [](FdLeakTest &t) {
       EXPECT_EQ(zel_install("1.0.0", nullptr, nullptr), -1);
       // Dropping the top component leaves ../x, and the message shows that name joined to the
       // version directory unresolved.
       expect_error("Failed to extract: " + t.version_dir() + "/../x");
     }},
    {"EntryWithAnUnknownMethod", [](FdLeakTest &t) { ZipBuilder().file(k_top + "m", "mmmm").set_method(12).write(t.archive()); },
     [](FdLeakTest &t) {
       EXPECT_EQ(zel_install("1.0.0", nullptr, nullptr), -1);
       expect_error("Failed to extract: " + t.version_dir() + "/m");
     }},
    {"EncryptedEntry", [](FdLeakTest &t) { ZipBuilder().file(k_top + "e", "eeee").set_flags(1).write(t.archive()); },
     [](FdLeakTest &t) {
       // Bit 0 of a ZIP entry's flags marks it as encrypted. The flag alone must make the entry
       // fail, as the data here is plain.
       EXPECT_EQ(zel_install("1.0.0", nullptr, nullptr), -1);
       expect_error("Failed to extract: " + t.version_dir() + "/e");
     }},
    {"PlainFileAtTheVersionPath",
     [](FdLeakTest &t) {
       ZipBuilder().file(k_top + "node.exe", "MZ").write(t.archive());
       write_file(t.version_dir(), "in the way");
     },
     [](FdLeakTest &t) {
       EXPECT_EQ(zel_install("1.0.0", nullptr, nullptr), -1);
       // versions/v1.0.0 is a regular file, so nothing can be created below it and the first entry
       // already fails.
       expect_error("Failed to extract: " + t.version_dir() + "/node.exe");
     }},
    {"DownloadAndUnpackThatSucceed",
     [](FdLeakTest &t) {
       const std::string zip = ZipBuilder().file(k_top + "node.exe", "MZ").dir(k_top + "lib/").file(k_top + "lib/x", "x").bytes();
       t.server.routes().Get(".*", [zip](const httplib::Request &, httplib::Response &res) {
         res.set_content(zip, "application/zip");
       });
     },
     [](FdLeakTest &t) {
       // The one install in this table that succeeds: the descriptors of the download and of the
       // unpacking are counted on the good path too.
       EXPECT_EQ(zel_install("1.0.0", nullptr, nullptr), 0) << zel_last_error();
       EXPECT_TRUE(zel_test::exists(t.version_dir() + "/lib/x"));
     }},
};

// The byte 0xff never occurs in valid UTF-8, so the name cannot go into a JSON string. A hex digit
// typed right after \xff would become part of the escape.
void not_utf8_version(FdLeakTest &t) { fs::create_directories(t.root("versions/v1\xff")); }

const Case k_installed_cases[] = {
    {"UseNotInstalled", {},
     [](FdLeakTest &t) {
       EXPECT_EQ(zel_use("9.9.9"), -1);
       expect_error("Node version v9.9.9 is not installed at " + t.root("versions/v9.9.9"));
     }},
    {"UseLatestWithNothingInstalled", {},
     [](FdLeakTest &t) {
       EXPECT_EQ(zel_use("latest"), -1);
       // With nothing installed, latest resolves to an empty version. That explains the two spaces
       // in the message and the path that ends at versions/.
       expect_error("Node version  is not installed at " + t.root("versions/"));
     }},
    {"UseLatestWhenTheListingFails", not_utf8_version,
     [](FdLeakTest &) { EXPECT_EQ(zel_use("lts"), -1); }},
    {"UseWithADirectoryAtCurrent",
     [](FdLeakTest &t) {
       fs::create_directories(t.root("versions/v1.0.0"));
       // The inner directory keeps current from being empty, so a plain rmdir could not clear the
       // way for the link.
       fs::create_directories(t.root("current/inside"));
     },
     [](FdLeakTest &) {
       EXPECT_EQ(zel_use("1.0.0"), -1);
       EXPECT_EQ(std::string(zel_last_error()).rfind("symlink failed: ", 0), 0u) << zel_last_error();
     }},
    {"ListingWithANameThatIsNotUtf8", not_utf8_version,
     [](FdLeakTest &) { EXPECT_STREQ(zel_list_installed_json(), "[]"); }},
    {"ListingWithoutAVersionsDirectory", [](FdLeakTest &t) { fs::remove_all(t.root("versions")); },
     [](FdLeakTest &) { EXPECT_STREQ(zel_list_installed_json(), "[]"); }},
    {"UninstallNotInstalled", {},
     [](FdLeakTest &) {
       EXPECT_EQ(zel_uninstall("9.9.9"), -1);
       expect_error("Version v9.9.9 is not installed");
     }},
    {"UninstallTheDanglingActiveVersion",
     [](FdLeakTest &t) {
       fs::create_symlink(t.root("versions/v2.0.0"), t.root("current"));
     },
     [](FdLeakTest &t) {
       // There is no v2.0.0 directory to remove, hence -1, but the current link that names it is
       // expected to be gone all the same.
       EXPECT_EQ(zel_uninstall("2.0.0"), -1);
       EXPECT_FALSE(zel_test::exists(t.root("current")));
     }},
    {"UninstallADeepTree",
     [](FdLeakTest &t) {
       std::string deep = t.root("versions/v3.0.0");
       // A walk that holds one descriptor per level would have more than 40 to give back here.
       for (int i = 0; i < 40; ++i) deep += "/d";
       fs::create_directories(deep);
       write_file(deep + "/f", "x");
     },
     [](FdLeakTest &t) {
       EXPECT_EQ(zel_uninstall("3.0.0"), 0);
       EXPECT_FALSE(zel_test::exists(t.root("versions/v3.0.0")));
     }},
};

const Case k_detect_cases[] = {
    {"PackageJsonNotJson", [](FdLeakTest &t) {
       fs::create_directories(t.project);
       // The engines entry is well formed and names 20; the comma before the last brace breaks the
       // JSON. The empty result shows that nothing is salvaged from a broken file.
       write_file(t.project + "/package.json", "{\"engines\":{\"node\":\"20\"},}");
     },
     [](FdLeakTest &t) { EXPECT_STREQ(zel_detect_version_from_dir(t.project.c_str()), ""); }},
    {"PackageJsonTooLarge", [](FdLeakTest &t) {
       fs::create_directories(t.project);
       write_file(t.project + "/package.json", std::string(1048576, ' '));
     },
     [](FdLeakTest &t) { EXPECT_STREQ(zel_detect_version_from_dir(t.project.c_str()), ""); }},
    {"SourcesThatAreDirectories", [](FdLeakTest &t) {
       // On Linux a directory can be opened for reading and only the read fails, so there is a
       // descriptor to lose. create_directories makes the project directory as well.
       for (const char *name : {".zelrc", ".node-version", "package.json"}) fs::create_directories(t.project + "/" + name);
     },
     [](FdLeakTest &t) { EXPECT_STREQ(zel_detect_version_from_dir(t.project.c_str()), ""); }},
    {"BlankVersionFilesAndNoEngines", [](FdLeakTest &t) {
       fs::create_directories(t.project);
       // The first line is blank once trimmed, and the 20 on the second line must not be picked
       // up.
       write_file(t.project + "/.zelrc", " \r\n20\n");
       write_file(t.project + "/.node-version", "");
       write_file(t.project + "/package.json", "{\"engines\":{\"npm\":\"10\"}}");
     },
     [](FdLeakTest &t) { EXPECT_STREQ(zel_detect_version_from_dir(t.project.c_str()), ""); }},
};

TEST_P(FdLeakTest, FailingCallLeavesNoDescriptorOpen) {
  const Case &c = GetParam();
  if (c.arrange) c.arrange(*this);
  // Routes are registered before this, so none is added while the server thread is handling
  // requests. Starting here also puts the listening socket in the count taken before the call.
  server.start();
  EXPECT_TRUE(leaves_no_fd([&] { c.call(*this); }));
}

// GoogleTest accepts letters, digits and underscores here and wants names unique within one
// instantiation, which new table rows must respect.
std::string case_name(const ::testing::TestParamInfo<Case> &info) { return info.param.name; }

// The prefix becomes part of the test name, as in
// Listing/FdLeakTest.FailingCallLeavesNoDescriptorOpen/NoCacheAndNoServer.
INSTANTIATE_TEST_SUITE_P(Listing, FdLeakTest, ::testing::ValuesIn(k_listing_cases), case_name);
INSTANTIATE_TEST_SUITE_P(Install, FdLeakTest, ::testing::ValuesIn(k_install_cases), case_name);
INSTANTIATE_TEST_SUITE_P(Installed, FdLeakTest, ::testing::ValuesIn(k_installed_cases), case_name);
INSTANTIATE_TEST_SUITE_P(Detect, FdLeakTest, ::testing::ValuesIn(k_detect_cases), case_name);

}  // namespace
