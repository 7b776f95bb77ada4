// Project version detection: zel_detect_version_from_dir.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

#include "child_process.hpp"
#include "core.hpp"
#include "kestavor-zel.h"
#include "temp_dir.hpp"

namespace fs = std::filesystem;
using zel_test::exists;
using zel_test::TempDir;
using zel_test::write_file;

namespace {

class DetectTest : public ::testing::Test {
 protected:
  void SetUp() override { zel_cleanup(); }
  void TearDown() override { zel_cleanup(); }

  std::string file(const std::string &name) const { return dir_ + "/" + name; }
  // SetUp leaves dir_ uncreated, so a test calls this before writing into it; in loops it keeps
  // one case's files from answering for the next.
  void reset() {
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  // Copies the result, since a later detection overwrites the shared buffer behind the returned
  // pointer.
  std::string detect() const { return zel_detect_version_from_dir(dir_.c_str()); }

  TempDir tmp_;
  // Initialised from tmp_, so it must stay declared after it.
  std::string dir_ = tmp_ / "project";
};

struct Case {
  std::string content;
  std::string expected;
};

// The line is trimmed and gets a "v" in front unless it already starts with v or V: "V20" becomes
// "v20", while "^18" becomes "v^18", so range operators stay. The 300 digits are cut to 254, which
// with the "v" makes 255 characters. A blank first line yields nothing, even when "20" follows.
TEST_F(DetectTest, FirstLineOfAVersionFile) {
  const std::string digits(300, '7');
  const std::vector<Case> cases = {
      {"20.11.1\n", "v20.11.1"},
      {"  v18  \r\n", "v18"},
      {"V20", "v20"},
      {"vv20", "vv20"},
      {"^18", "v^18"},
      {"lts/*", "vlts/*"},
      {"18.2.0\n20.0.0\n", "v18.2.0"},
      {std::string("20\0junk\n", 8), "v20"},
      {digits, std::string("v") + digits.substr(0, 254)},
      // Nothing from the file: no other source is there.
      {"\n20\n", ""},
      {" \t\r\n", ""},
      {"", ""},
  };
  for (const char *name : {".zelrc", ".node-version"}) {
    for (const auto &c : cases) {
      reset();
      write_file(file(name), c.content);
      EXPECT_EQ(detect(), c.expected) << name << " [" << c.content << "]";
    }
  }
}

// Leading operators, blanks and a "v" are dropped, then "v" is put in front: ">= 18" and "^ v18"
// both become "v18", while the " <20" or " || 20" later in a range stays. An empty string still
// counts as found and gives "v"; a number, null or an array does not.
TEST_F(DetectTest, EnginesNodeOfPackageJson) {
  const std::vector<Case> cases = {
      {R"(">=18.0.0 <20")", "v18.0.0 <20"},
      {R"("^18.2.0")", "v18.2.0"},
      {R"("~18")", "v18"},
      {R"(">= 18")", "v18"},
      {R"("=v18")", "v18"},
      {R"("v18.x")", "v18.x"},
      {R"("18 || 20")", "v18 || 20"},
      {R"("*")", "v*"},
      {R"("^ v18")", "v18"},
      {R"("")", "v"},
      {R"(">=")", "v"},
      // The string is unescaped first; an escaped NUL ends it.
      {R"("\u003e=18")", "v18"},
      {R"("18\u0000x")", "v18"},
      {"18", ""},
      {"null", ""},
      {R"(["18"])", ""},
  };
  for (const auto &c : cases) {
    reset();
    write_file(file("package.json"), R"({"engines":{"node":)" + c.content + "}}");
    EXPECT_EQ(detect(), c.expected) << c.content;
  }
}

TEST_F(DetectTest, PackageJsonMustBeStrictJsonAndOnlyTheFirstMemberCounts) {
  const std::string deep = std::string(3000, '[') + std::string(3000, ']');
  // Duplicates are settled by the first key, even if its value is useless: with "node":18 before
  // "node":"20", nothing is found. The length 26 in the NUL row counts 25 bytes of JSON plus the
  // NUL, which makes the document invalid. 18446744073709551616 is 2^64, one past the unsigned
  // 64-bit maximum; inside quotes it is plain text, and with a leading zero it is an error.
  const std::vector<Case> cases = {
      {R"({"name":"app","engines":{"npm":"10","node":"20"}})", "v20"},
      {" \n{\"engines\" : {\"node\" : \"20\"}}\n\t", "v20"},
      {R"({"engines":{"npm":"10"},"engines":{"node":"20"}})", ""},
      {R"({"engines":{"node":"18"},"engines":{"node":"20"}})", "v18"},
      {R"({"engines":{"node":18,"node":"20"}})", ""},
      {R"({"Engines":{"node":"20"}})", ""},
      {R"({"engines":{"Node":"20"}})", ""},
      {R"({"engines":"20"})", ""},
      {R"([{"engines":{"node":"20"}}])", ""},
      {R"("20")", ""},
      // Nesting far deeper than a default parser allows is still JSON.
      {R"({"deep":)" + deep + R"(,"engines":{"node":"20"}})", "v20"},
      // Not strict JSON.
      {"{\"engines\":{\"node\":\"20\"}} // comment", ""},
      {"/* comment */{\"engines\":{\"node\":\"20\"}}", ""},
      {R"({"engines":{"node":"20",}})", ""},
      {"\xef\xbb\xbf{\"engines\":{\"node\":\"20\"}}", ""},
      {R"({"engines":{"node":"20"}} x)", ""},
      {std::string("{\"engines\":{\"node\":\"20\"}}\0", 26), ""},
      {"{\"name\":\"\xff\",\"engines\":{\"node\":\"20\"}}", ""},
      {R"({"name":"\ud800","engines":{"node":"20"}})", ""},
      {R"({"size":NaN,"engines":{"node":"20"}})", ""},
      // Integers beyond the 64-bit range are JSON too; the rest stays strict.
      {R"({"size":123456789012345678901234567890,"engines":{"node":"20"}})", "v20"},
      {R"({"engines":{"node":"20.11.1"},"x":18446744073709551616})", "v20.11.1"},
      {R"({"x":[-9223372036854775809,18446744073709551615],"engines":{"node":"20"}})", "v20"},
      {R"({"x":"18446744073709551616","engines":{"node":"20"}})", "v20"},
      {R"({"x":018446744073709551616,"engines":{"node":"20"}})", ""},
      {R"({"x":18446744073709551616,"engines":{"node":"20"},})", ""},
      {"", ""},
  };
  for (const auto &c : cases) {
    reset();
    write_file(file("package.json"), c.content);
    // The label is cut to 80 bytes because the deeply nested document runs to more than 6000.
    EXPECT_EQ(detect(), c.expected) << c.content.substr(0, 80);
  }
}

TEST_F(DetectTest, SourcesAreTriedInOrder) {
  struct Order {
    const char *zelrc;  // null: no such file
    const char *node_version;
    const char *expected;
  };
  const std::vector<Order> cases = {
      {"20\n", "18\n", "v20"},
      {"", "18\n", "v18"},
      {" \n", " \n", "v16"},
      {nullptr, nullptr, "v16"},
  };
  for (const auto &c : cases) {
    reset();
    if (c.zelrc) write_file(file(".zelrc"), c.zelrc);
    if (c.node_version) write_file(file(".node-version"), c.node_version);
    // Present in each round, so falling through both version files ends at "v16"; blank contents
    // count like a missing file.
    write_file(file("package.json"), R"({"engines":{"node":">=16"}})");
    EXPECT_EQ(detect(), c.expected) << (c.zelrc ? c.zelrc : "(none)");
  }
  // A directory in place of a version file is passed over.
  reset();
  fs::create_directory(file(".zelrc"));
  write_file(file(".node-version"), "18");
  EXPECT_EQ(detect(), "v18");
}

// Makes at path a file of a kind that no project writes but anyone who can
// write the directory may plant: false when it cannot be made here.
bool make_special(const std::string &kind, const std::string &path) {
  if (kind == "fifo") return mkfifo(path.c_str(), 0644) == 0;
  if (kind == "directory") return fs::create_directory(path);
  if (kind == "link to /dev/zero") return symlink("/dev/zero", path.c_str()) == 0;
  // A socket that is bound stays in the file system after it is closed.
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  const bool bound = fd >= 0 && bind(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0;
  if (fd >= 0) close(fd);
  return bound;
}

// A version file that is no regular file names nothing, and detection goes on
// to the next source without waiting on it: each source in turn is a FIFO
// nobody writes to, a socket, a directory or a link to /dev/zero, and a later
// source answers. Each detection runs in a child whose time-out only turns a
// hang into a failure.
TEST_F(DetectTest, AVersionFileThatIsNoRegularFileIsPassedOver) {
  struct Later {
    const char *special;  // the source that is no regular file
    const char *name;     // the later source that names the version
    const char *content;
    const char *expected;
  };
  const std::vector<Later> cases = {
      {".zelrc", ".node-version", "18.2.0\n", "v18.2.0"},
      {".node-version", "package.json", R"({"engines":{"node":"^16.4"}})", "v16.4"},
      {"package.json", nullptr, nullptr, ""},
  };
  for (const char *kind : {"fifo", "socket", "directory", "link to /dev/zero"}) {
    for (const auto &c : cases) {
      reset();
      ASSERT_TRUE(make_special(kind, file(c.special))) << kind << " " << c.special;
      if (c.name) write_file(file(c.name), c.content);
      const std::string expected = c.expected;
      zel_test::Child child([&] { return detect() == expected ? 0 : 1; });
      const int status = child.wait_within(30);
      EXPECT_NE(status, zel_test::Child::k_timed_out) << "detection blocked on " << c.special << " as a " << kind;
      EXPECT_EQ(status, 0) << c.special << " as a " << kind << " did not give " << expected;
    }
  }
}

TEST_F(DetectTest, PackageJsonUpToOneByteLessThanAMebibyteIsRead) {
  const std::string doc = R"({"engines":{"node":"20"}})";
  // Trailing blanks are valid JSON, so the two documents differ in size alone: 2^20 - 1 bytes are
  // read, 2^20 are not.
  for (std::size_t size : {1048575u, 1048576u}) {
    reset();
    write_file(file("package.json"), doc + std::string(size - doc.size(), ' '));
    EXPECT_EQ(detect(), size == 1048575u ? "v20" : "") << size;
  }
}

TEST_F(DetectTest, TheDirectoryArgument) {
  reset();
  write_file(file(".node-version"), "18.2.0\n");
  EXPECT_STREQ(zel_detect_version_from_dir((dir_ + "/").c_str()), "v18.2.0");
  const fs::path cwd = fs::current_path();
  // The working directory belongs to the whole process. Null and "" are resolved against it, and
  // it has to be put back before the scratch directory disappears.
  fs::current_path(dir_);
  EXPECT_STREQ(zel_detect_version_from_dir(nullptr), "v18.2.0");
  EXPECT_STREQ(zel_detect_version_from_dir(""), "v18.2.0");
  fs::current_path(tmp_.path());
  EXPECT_STREQ(zel_detect_version_from_dir("project"), "v18.2.0");
  fs::current_path(cwd);
}

// A path that does not fit into 1024 bytes is not opened under its cut name:
// that source is passed over.
TEST_F(DetectTest, APathTooLongForItsBufferIsNeverReadUnderACutName) {
  struct LongCase {
    std::size_t dir_length;
    std::vector<std::pair<std::string, std::string>> files;
    std::string expected;
  };
  const std::string pkg20 = R"({"engines":{"node":"20"}})";
  const std::string pkg99 = R"({"engines":{"node":"99"}})";
  // The terminator takes one of the 1024 bytes, which leaves 1023. With length 1009, the 14 bytes
  // of "/.node-version" end at 1023 and fit; with 1010 they end at 1024, and a cut would name
  // ".node-versio". Files with such cut names hold "99", so opening one would give "v99".
  const std::vector<LongCase> cases = {
      // Every path fits (D/.node-version is 1023 bytes).
      {1009, {{".node-version", "18"}, {".node-versio", "99"}}, "v18"},
      // D/.node-version does not fit; D/package.json does.
      {1010, {{".node-version", "18"}, {".node-versio", "99"}, {"package.json", pkg20}}, "v20"},
      // Neither D/.node-version nor D/package.json fits.
      {1011, {{".node-versi", "99"}, {"package.json", pkg20}, {"package.jso", pkg99}}, ""},
      // D/.zelrc does not fit either.
      {1017, {{".zelrc", "20"}, {".zelr", "99"}}, ""},
  };
  for (const auto &c : cases) {
    // Components of at most 200 bytes under the scratch directory.
    std::string dir = tmp_ / ("len" + std::to_string(c.dir_length));
    while (dir.size() < c.dir_length) {
      const std::size_t room = c.dir_length - dir.size() - 1;  // after the "/"
      std::size_t part = room > 200 ? 200 : room;
      // With room 201, part would be 200 and leave one byte, just a "/". Taking 199 leaves two, a
      // "/" and one "d".
      if (room - part == 1) --part;  // never leave a lone "/" to add
      dir.push_back('/');
      dir.append(part, 'd');
    }
    // One byte more or less would change which paths fit.
    ASSERT_EQ(dir.size(), c.dir_length);
    fs::create_directories(dir);
    for (const auto &[name, content] : c.files) write_file(dir + "/" + name, content);
    EXPECT_EQ(zel_detect_version_from_dir(dir.c_str()), c.expected) << c.dir_length;
  }
}

TEST_F(DetectTest, NeedsNoStorageRootAndRecordsNothing) {
  TempDir home;
  const char *old_home = std::getenv("HOME");
  const std::string saved_home = old_home ? old_home : "";
  // HOME points to an empty directory, so a default root created by detection would show up there.
  setenv("HOME", home.path().c_str(), 1);
  reset();
  write_file(file(".zelrc"), "20");
  EXPECT_EQ(detect(), "v20");
  // Compares addresses, not text: the result is the library's own buffer, which the next detection
  // reuses.
  EXPECT_EQ(zel_detect_version_from_dir(dir_.c_str()), zel::s_detect_buf);
  EXPECT_EQ(zel::s_initialized, 0);
  EXPECT_FALSE(exists(home / ".kestavor-zel"));

  // A failed detection empties the buffer, returns the constant and keeps
  // the last-error text.
  zel::set_error("earlier");
  fs::remove(file(".zelrc"));
  EXPECT_EQ(zel_detect_version_from_dir(dir_.c_str()), zel::k_empty_text);
  EXPECT_STREQ(zel::s_detect_buf, "");
  EXPECT_STREQ(zel_last_error(), "earlier");
  EXPECT_FALSE(exists(home / ".kestavor-zel"));
  // An absent HOME is unset again, as "" would count as a value.
  if (old_home) {
    setenv("HOME", saved_home.c_str(), 1);
  } else {
    unsetenv("HOME");
  }
}

}  // namespace
