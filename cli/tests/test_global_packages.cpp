// The global packages that follow an installation: R/default-packages read
// line by line, an installed version's global packages read from its
// package.json files, and the child process that npm runs in (here a
// stand-in npm that reports what it was given; the end-to-end cases in
// global_packages_test.sh run the real one).
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "global_packages.hpp"

namespace {

namespace fs = std::filesystem;
using namespace zel_cli;

// A temporary directory for one test, removed with all it holds when the test's scope ends, also
// after a failed ASSERT. Links inside are removed as links, not followed.
class ScratchDir {
 public:
  ScratchDir() {
    // mkdtemp() writes the final name over the X's, so this has to be a writable array.
    char dir[] = "/tmp/zel-global-XXXXXX";
    top_ = mkdtemp(dir) ? dir : "";
  }
  ~ScratchDir() {
    // With an error code remove_all() reports failure without a filesystem_error, which must not
    // leave a destructor.
    std::error_code ignored;
    fs::remove_all(top_, ignored);
  }
  std::string operator/(const std::string &rel) const { return top_ + "/" + rel; }
  const std::string &top() const { return top_; }

 private:
  std::string top_;
};

// Replaces what the file held, so a test can reuse one path for case after case. The temporary
// stream closes at the end of its statement, and the content is there for the next call to read.
void write(const std::string &path, const std::string &content) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

// The text starts with "{" at offset 0, which the oversized case below relies on. The nested "bin"
// object is there for the reader to step over.
std::string package_json(const std::string &name, const std::string &version) {
  return "{\"name\": \"" + name + "\", \"version\": \"" + version + "\", \"bin\": {\"x\": \"x.js\"}}\n";
}

// Each row overwrites the same file and checks the kept specifiers in order, but only the number
// of refused lines; the wording of a refusal is checked once, after the rows.
TEST(DefaultPackages, LinesCommentsAndRefusedOptions) {
  struct row {
    const char *what;
    std::string text;
    std::vector<std::string> specs;
    size_t refused;
  };
  const row rows[] = {
      {"one specifier per line, blanks trimmed, no final line feed", "  typescript \n\tprettier@3", {"typescript", "prettier@3"}, 0},
      {"comment lines, comments after a blank, blank lines",
       "# tools\n\neslint # the linter\n   # indented comment\n", {"eslint"}, 0},
      {"a # inside a specifier stays (git refs)", "github:user/tool#v1.2\nuser/repo#semver:^2 # pinned\n",
       {"github:user/tool#v1.2", "user/repo#semver:^2"}, 0},
      {"CRLF line ends", "a\r\nb\r\n", {"a", "b"}, 0},
      {"a range with blanks in it is one specifier", "left-pad@>=1 <2\n", {"left-pad@>=1 <2"}, 0},
      {"an option is refused, the rest kept", "--prefix=/\nok\n-g\n", {"ok"}, 2},
      {"only comments", "# nothing\n#\n", {}, 0},
  };
  ScratchDir dir;
  for (const auto &r : rows) {
    write(dir / "default-packages", r.text);
    default_packages d = read_default_packages(dir / "default-packages");
    EXPECT_EQ(d.failure, "") << r.what;
    EXPECT_EQ(d.specs, r.specs) << r.what;
    EXPECT_EQ(d.refused.size(), r.refused) << r.what;
  }
  write(dir / "default-packages", "x\n--global-style\n");
  default_packages d = read_default_packages(dir / "default-packages");
  ASSERT_EQ(d.refused.size(), 1u);
  EXPECT_EQ(d.refused[0], "line 2 of " + (dir / "default-packages") +
                              ", \"--global-style\", is an npm option rather than a package; left out");
}

TEST(DefaultPackages, OnlyARegularFileOfBoundedSizeIsRead) {
  ScratchDir dir;
  const std::string path = dir / "default-packages";
  // Missing: nothing to install, and nothing to say.
  default_packages d = read_default_packages(path);
  EXPECT_EQ(d.failure, "");
  EXPECT_TRUE(d.specs.empty());

  // A link to a regular file, as dotfile managers make, is followed.
  write(dir / "dotfiles/packages", "typescript\n");
  fs::create_symlink(dir / "dotfiles/packages", path);
  EXPECT_EQ(read_default_packages(path).specs, std::vector<std::string>{"typescript"});
  // Removes the link alone; the path has to be free again before mkfifo() can use it.
  fs::remove(path);

  // A FIFO with no writer would block a plain open: it is refused at once.
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  EXPECT_EQ(read_default_packages(path).failure, path + " cannot be read: it is not a regular file");
  fs::remove(path);
  fs::create_directory(path);
  EXPECT_EQ(read_default_packages(path).failure, path + " cannot be read: it is not a regular file");
  fs::remove(path);

  // The limit is inclusive: 65536 bytes are read, 65537 are refused. The accepted file is one long
  // comment, so only the size can make a difference.
  write(path, std::string(64 * 1024, '#'));
  EXPECT_EQ(read_default_packages(path).failure, "");
  write(path, std::string(64 * 1024 + 1, '#'));
  EXPECT_EQ(read_default_packages(path).failure, path + " cannot be read: it is larger than 64 KiB");
}

// Builds one version directory with packages to keep, entries to pass over silently, links and
// broken packages, then compares the three result lists whole. An entry that turns up in the wrong
// list, or in one where none is expected, fails the test.
TEST(GlobalPackages, NameAndVersionOfEachPackageDirectory) {
  ScratchDir dir;
  const std::string v = dir / "versions/v18.20.8";
  const std::string g = v + "/lib/node_modules/";
  write(v + "/bin/node", "");
  write(g + "zel-a/package.json", package_json("zel-a", "1.0.0"));
  write(g + "@scope/zel-b/package.json", package_json("@scope/zel-b", "2.0.0-rc.1+build.5"));
  write(g + "Legacy/package.json", package_json("Legacy", "0.1.0"));
  // Every release carries these itself.
  write(g + "npm/package.json", package_json("npm", "10.9.9"));
  // npm and corepack are expected in none of the three lists.
  write(g + "corepack/package.json", package_json("corepack", "0.30.0"));
  // npm's own files, and what npm link makes.
  write(g + ".bin/zel-a", "");
  write(g + ".package-lock.json", "{}");
  fs::create_directories(dir / "src/linked");
  fs::create_directory_symlink(dir / "src/linked", g + "linked");
  fs::create_directories(g + "@scope");
  // Five steps up from @scope lead through node_modules, lib, v18.20.8 and versions to the scratch
  // directory. The expected entry shows the target as the link holds it, relative here and
  // absolute for the other link.
  fs::create_directory_symlink("../../../../../src/linked", g + "@scope/linked");
  // Left out, each with a reason.
  write(g + "renamed/package.json", package_json("other", "1.0.0"));
  // A tag or a range would let npm pick another version than the installed one, and a "file:"
  // version would name a path, so only exact versions become specifiers.
  write(g + "tagged/package.json", package_json("tagged", "latest"));
  write(g + "ranged/package.json", package_json("ranged", "^1.0.0"));
  write(g + "pathy/package.json", package_json("pathy", "file:../../etc"));
  write(g + "unversioned/package.json", "{\"name\": \"unversioned\"}");
  // The text begins with a complete object, so a reader that stopped at its closing brace would
  // wrongly accept it.
  write(g + "two-objects/package.json", package_json("two-objects", "1.0.0") + "," + package_json("x", "1.0.0"));
  write(g + "not-json/package.json", "{\"name\": \"not-json\", \"version\": \"1.0.0\",}");
  write(g + "array/package.json", "[" + package_json("array", "1.0.0") + "]");
  // The padding goes in right after the opening brace, so the JSON stays valid and size alone
  // disqualifies it: the padding by itself already fills the 1024 KiB.
  write(g + "huge/package.json",
        package_json("huge", "1.0.0").insert(1, "\"pad\": \"" + std::string(1024 * 1024, 'x') + "\", "));
  write(g + "no-package-json/index.js", "");
  fs::create_directories(g + "fifo");
  ASSERT_EQ(::mkfifo((g + "fifo/package.json").c_str(), 0600), 0);
  write(dir / "elsewhere.json", package_json("through-link", "1.0.0"));
  fs::create_directories(g + "through-link");
  // A linked package.json is refused, whereas a linked default-packages file is followed.
  fs::create_symlink(dir / "elsewhere.json", g + "through-link/package.json");
  write(g + "plain-file", "");

  global_packages found = read_global_packages(v);
  // The order is by bytes: "@" sorts before "L", and "L" before "z".
  EXPECT_EQ(found.specs, (std::vector<std::string>{"@scope/zel-b@2.0.0-rc.1+build.5", "Legacy@0.1.0", "zel-a@1.0.0"}));
  EXPECT_EQ(found.linked, (std::vector<std::string>{"@scope/linked -> ../../../../../src/linked",
                                                    "linked -> " + (dir / "src/linked")}));
  const std::vector<std::string> skipped = {
      "array: its package.json is not a JSON object",
      "fifo: its package.json cannot be read: it is not a regular file",
      "huge: its package.json cannot be read: it is larger than 1024 KiB",
      "no-package-json: its package.json cannot be read: No such file or directory",
      "not-json: its package.json is not a JSON object",
      "pathy: its package.json gives the version \"file:../../etc\"",
      "ranged: its package.json gives the version \"^1.0.0\"",
      "renamed: its package.json names \"other\"",
      "tagged: its package.json gives the version \"latest\"",
      "through-link: its package.json cannot be read: it is a symbolic link",
      "two-objects: its package.json is not a JSON object",
      "unversioned: its package.json gives no version",
  };
  EXPECT_EQ(found.skipped, skipped);
}

// Here node.exe lies at the top and the packages in node_modules beside it, without lib/. A
// version directory that does not exist gives an empty list.
TEST(GlobalPackages, WindowsBuildKeepsThemInNodeModules) {
  ScratchDir dir;
  const std::string v = dir / "versions/v20.11.1";
  write(v + "/node.exe", "");
  write(v + "/node_modules/zel-a/package.json", package_json("zel-a", "1.0.0"));
  write(v + "/node_modules/npm/package.json", package_json("npm", "10.2.4"));
  EXPECT_EQ(read_global_packages(v).specs, std::vector<std::string>{"zel-a@1.0.0"});
  EXPECT_TRUE(read_global_packages(dir / "versions/none").specs.empty());
}

// A stand-in npm records its arguments, PATH, and where its standard streams
// lead, then exits as the test asks.
TEST(NpmChild, ArgumentsEnvironmentStreamsAndHowItEnded) {
  ScratchDir dir;
  const std::string v = dir / "versions/v20.11.1";
  const std::string report = dir / "report";
  // The redirection on the streams line applies to echo alone, so the test before it compares the
  // streams the script was started with. ZEL_TEST_NPM_END picks the ending: unset exits 0, a
  // number is the exit status, "signal" makes the shell kill itself.
  write(v + "/bin/npm",
        "#!/bin/sh\n"
        "for a in \"$@\"; do printf '%s\\n' \"$a\"; done >" + report + ".args\n"
        "printf '%s\\n' \"$PATH\" >" + report + ".path\n"
        "readlink /proc/self/fd/0 >" + report + ".stdin\n"
        "[ /proc/self/fd/1 -ef /proc/self/fd/2 ] && echo same >" + report + ".streams\n"
        "case \"$ZEL_TEST_NPM_END\" in signal) kill -9 $$ ;; *) exit \"${ZEL_TEST_NPM_END:-0}\" ;; esac\n");
  // write() leaves the file without execute permission, and the child could not start it.
  fs::permissions(v + "/bin/npm", fs::perms::owner_all);
  // A missing report reads as an empty string, so a script that never ran fails the comparisons
  // below.
  auto read = [](const std::string &path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };

  std::string why;
  ASSERT_TRUE(run_npm_install(v, {"zel-a@1.0.0", "--not-an-option"}, why)) << why;
  // The "--" before the specifiers makes npm take "--not-an-option" as a package, and --prefix
  // sends the packages into this version's directory.
  EXPECT_EQ(read(report + ".args"),
            "install\n--global\n--prefix\n" + v + "\n--\nzel-a@1.0.0\n--not-an-option\n");
  // rfind() from position 0 matches only at the start: the version's own bin/ has to come first on
  // PATH, so that a script run through "env node" finds the node of this version.
  EXPECT_EQ(read(report + ".path").rfind(v + "/bin:", 0), 0u) << read(report + ".path");
  EXPECT_EQ(read(report + ".stdin"), "/dev/null\n");
  EXPECT_EQ(read(report + ".streams"), "same\n");

  const struct {
    const char *end;
    const char *why;
  } endings[] = {{"3", "npm exited with status 3"}, {"signal", "npm was ended by signal 9"}};
  for (const auto &e : endings) {
    ::setenv("ZEL_TEST_NPM_END", e.end, 1);
    // The child inherits the variable set just above, and `why` has to be replaced in each round.
    EXPECT_FALSE(run_npm_install(v, {"x"}, why));
    EXPECT_EQ(why, e.why);
  }
  ::unsetenv("ZEL_TEST_NPM_END");

  // A failed start has its own message with the system's reason, distinct from an npm that ran and
  // exited with a status.
  EXPECT_FALSE(run_npm_install(dir / "versions/none", {"x"}, why));
  EXPECT_EQ(why, "cannot start " + (dir / "versions/none") + "/bin/npm: No such file or directory");
}

}  // namespace
