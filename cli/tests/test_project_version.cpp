// The project-version search as a table of directory trees: each row makes
// its files under a fresh directory in /tmp, searches from one directory of
// it, and names the file that must win and the name it gives. The search
// goes up to "/": nothing above /tmp may name a version for the rows that
// expect none.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "project_version.hpp"

namespace {

namespace fs = std::filesystem;
using namespace zel_cli;

// One file of a row's tree. When the last component of `path` is `keep`, check_rows makes the
// parent directories and writes no file, which is how a row gets an empty directory such as a/b/c.
struct tree_file {
  const char *path;  // below the tree's top
  std::string content;
};

// One row of the table, initialised by position. The last three members have defaults, so a row
// that stops after `name` expects the printed version to equal the name, an empty field and
// on_fail::none. A row that sets `field` but has no version of its own must write nullptr in
// between.
struct tree_case {
  const char *what;
  std::vector<tree_file> files;
  const char *start;  // below the top
  const char *file;   // the file that names the version, "" for none
  const char *name;   // the name it gives
  // Null means the same text as `name`. A row sets it where the two differ: 20.11.1 keeps its name
  // as written but is printed as v20.11.1.
  const char *version = nullptr;  // what detect prints, when it is not the name
  const char *field = "";         // where in package.json
  // Compared in every row that expects a file, so rows that leave it out also assert that a source
  // other than devEngines.runtime gives on_fail::none.
  on_fail fail = on_fail::none;
};

// Owns one temporary directory for the length of a scope, with all that is put in it. check_rows
// makes one for each row, so files of one row cannot decide the result of the next.
class TreeDir {
 public:
  TreeDir() {
    // mkdtemp writes the final name over the X's in place, so this has to be a writable array and
    // not a pointer to a literal.
    char dir[] = "/tmp/zel-project-XXXXXX";
    // When mkdtemp fails it returns null and the path stays empty; check_rows asserts on that
    // before it makes any file.
    top_ = mkdtemp(dir) ? dir : "";
  }
  ~TreeDir() {
    // With an error_code, a failed removal is reported here instead of thrown. Destructors are
    // noexcept by default, so an exception leaving this one would end the whole test program.
    std::error_code ignored;
    fs::remove_all(top_, ignored);
  }
  const std::string &top() const { return top_; }

 private:
  std::string top_;
};

// Makes the rows' trees and checks what the search finds in each.
void check_rows(const std::vector<tree_case> &rows) {
  for (const auto &row : rows) {
    TreeDir dir;
    // A failed ASSERT_ returns from check_rows, so the rows after it do not run; a failed EXPECT_
    // is recorded and the loop goes on. ASSERT_ is therefore used where the following lines cannot
    // work without the value, as before `found` is dereferenced.
    ASSERT_FALSE(dir.top().empty());
    const std::string top = dir.top() + "/top";
    fs::create_directories(top);
    for (const auto &f : row.files) {
      fs::path path = fs::path(top) / f.path;
      // For a/b/c/keep this makes a, b and c. For a file directly in the top the directory is
      // there already, which create_directories does not treat as an error.
      fs::create_directories(path.parent_path());
      // The placeholder itself is never written. For `.nvmrc/keep` this leaves .nvmrc as a
      // directory, which is what that row is about.
      if (path.filename() == "keep") continue;
      // The stream is a temporary, closed at the end of this statement, so the content is flushed
      // before the search opens the file.
      std::ofstream(path, std::ios::binary) << f.content;
    }
    // An empty `start` gives the top itself, without a trailing slash. Nothing here requires the
    // path to exist or to be a directory: the rows that start at `missing` and at `file` rely on
    // that.
    const std::string start = top + (*row.start ? "/" + std::string(row.start) : "");
    auto found = find_project_version(start);
    // The remaining columns are not looked at for such a row. The message names the file that was
    // found, because it may lie outside the row's own tree: a version file left in /tmp is enough
    // to make these rows fail.
    if (!*row.file) {
      EXPECT_FALSE(found.has_value()) << row.what << ": found " << (found ? found->file : "");
      continue;
    }
    ASSERT_TRUE(found.has_value()) << row.what;
    // The whole path is compared, so that a row with version files on two levels tells which level
    // won and not just which kind of file.
    EXPECT_EQ(found->file, top + "/" + row.file) << row.what;
    EXPECT_EQ(found->name, row.name) << row.what;
    EXPECT_EQ(found->version, row.version ? row.version : row.name) << row.what;
    EXPECT_EQ(found->field, row.field) << row.what;
    // The casts make a mismatch print as two plain integers, whatever the enum offers for
    // printing.
    EXPECT_EQ(static_cast<int>(found->fail), static_cast<int>(row.fail)) << row.what;
  }
}

// The nearest directory counts before the kind of file, and the kind decides only within one
// directory: inner/.nvmrc with 20 beats the outer .node-version with 18, though .node-version wins
// when both lie side by side. A file that names nothing does not end the search: with only
// comments in sub/.nvmrc, the answer is the parent's 18.
TEST(ProjectVersion, NearestDirectoryThatNamesAVersionWins) {
  using namespace std::string_literals;
  // The NUL row needs its `s` suffix: a plain literal would stop at the NUL, the file would hold
  // just 20, and the row would pass without testing anything. The last two rows expect nothing
  // although the top holds an .nvmrc, because the search does not climb from a start that is no
  // directory.
  check_rows({
      {"the directory itself", {{".node-version", "18\n"}}, "", ".node-version", "18"},
      {"a parent, three levels up", {{".node-version", "18\n"}, {"a/b/c/keep", ""}}, "a/b/c", ".node-version", "18"},
      {"nested projects: the inner one",
       {{".node-version", "18\n"}, {"inner/.nvmrc", "20\n"}, {"inner/src/keep", ""}},
       "inner/src", "inner/.nvmrc", "20"},
      {"nested projects: the outer one from beside the inner",
       {{".node-version", "18\n"}, {"inner/.nvmrc", "20\n"}, {"other/keep", ""}},
       "other", ".node-version", "18"},
      {".node-version before an .nvmrc beside it", {{".nvmrc", "20\n"}, {".node-version", "18\n"}}, "",
       ".node-version", "18"},
      {".zelrc before everything", {{".nvmrc", "20\n"}, {".zelrc", "lts/iron\n"}, {".node-version", "18\n"}}, "",
       ".zelrc", "lts/iron"},
      {"engines.node before an .nvmrc, the range whole",
       {{".nvmrc", "20\n"}, {"package.json", R"({"engines":{"node":">=18.2.0 <20"}})"}}, "", "package.json",
       ">=18.2.0 <20", nullptr, "engines.node"},
      {".nvmrc: comments and blank lines", {{".nvmrc", "# pinned for CI\n\n   \n  lts/iron  # the LTS\n"}}, "",
       ".nvmrc", "lts/iron"},
      {".nvmrc: no line feed at the end, a carriage return", {{".nvmrc", "\r\nv20.11.1\r"}}, "", ".nvmrc",
       "v20.11.1"},
      {".nvmrc: the names the front end resolves", {{".nvmrc", "node\n"}}, "", ".nvmrc", "node"},
      {".nvmrc: a NUL ends its line", {{".nvmrc", "20\0/../../evil\n"s}}, "", ".nvmrc", "20"},
      {".nvmrc of comments only: the parent's file",
       {{".node-version", "18\n"}, {"sub/.nvmrc", "# nothing yet\n\n"}}, "sub", ".node-version", "18"},
      {"a package.json without engines: the parent's .nvmrc",
       {{".nvmrc", "18\n"}, {"app/package.json", R"({"name":"app"})"}}, "app", ".nvmrc", "18"},
      {"a package.json without engines beside an .nvmrc", {{".nvmrc", "18\n"}, {"package.json", "{}"}}, "",
       ".nvmrc", "18"},
      {"an empty engines.node names nothing",
       {{".nvmrc", "16\n"}, {"package.json", R"({"engines":{"node":""}})"}}, "", ".nvmrc", "16"},
      {"an empty .node-version names nothing", {{".node-version", "\n"}, {".nvmrc", "16\n"}}, "", ".nvmrc", "16"},
      {"a directory named .nvmrc names nothing", {{".nvmrc/keep", ""}}, "", "", ""},
      {"nothing up to the file-system root", {{"a/b/keep", ""}}, "a/b", "", ""},
      {"a directory that is not there", {{".nvmrc", "20\n"}}, "missing", "", ""},
      {"a file, not a directory", {{".nvmrc", "20\n"}, {"file", "x"}}, "file", "", ""},
  });
}

// Each declaration alone and beside the others, in a directory's order:
// .zelrc, .node-version, package.json (devEngines.runtime, volta.node,
// engines.node), .nvmrc, .tool-versions.
TEST(ProjectVersion, DeclarationsAndTheirOrder) {
  // `members` has to be one or more complete members without a trailing comma, since the closing
  // brace follows directly.
  auto pkg = [](const std::string &members) { return "{\"name\":\"app\"," + members + "}"; };
  // Leaves the devEngines object open, so each row adds one brace after the runtime value and pkg
  // adds the last. `runtime + node20 + "}"` thus becomes
  // {"name":"app","devEngines":{"runtime":{"name":"node","version":"^20.10"}}}.
  const std::string runtime = R"("devEngines":{"runtime":)";
  // It has no onFail, so the rows in which it wins expect on_fail::error, the default for a lone
  // object.
  const std::string node20 = R"({"name":"node","version":"^20.10"})";
  // In the array with node as 18.x, node as 20 and then deno, 18.x wins and its missing onFail
  // reads as ignore, because other entries follow it; >=18 as the last entry gets error. In
  // sub/.tool-versions neither `node 20`, a bare `nodejs` nor the commented line counts, so the
  // parent's 18 is the answer.
  check_rows({
      // devEngines.runtime as a lone object: onFail as given, else error.
      {"devEngines, an object", {{"package.json", pkg(runtime + node20 + "}")}}, "", "package.json", "^20.10",
       nullptr, "devEngines.runtime", on_fail::error},
      {"devEngines, onFail ignore",
       {{"package.json", pkg(runtime + R"({"name":"node","version":"20","onFail":"ignore"}})")}}, "",
       "package.json", "20", nullptr, "devEngines.runtime", on_fail::ignore},
      {"devEngines, onFail warn",
       {{"package.json", pkg(runtime + R"({"name":"node","version":"20","onFail":"warn"}})")}}, "", "package.json",
       "20", nullptr, "devEngines.runtime", on_fail::warn},
      {"devEngines, onFail error",
       {{"package.json", pkg(runtime + R"({"onFail":"error","version":"20","name":"node"}})")}}, "",
       "package.json", "20", nullptr, "devEngines.runtime", on_fail::error},
      {"devEngines, onFail download",
       {{"package.json", pkg(runtime + R"({"name":"node","version":"20.11.1","onFail":"download"}})")}}, "",
       "package.json", "20.11.1", "v20.11.1", "devEngines.runtime", on_fail::download},
      {"devEngines, an onFail that is no setting: the default",
       {{"package.json", pkg(runtime + R"({"name":"node","version":"20","onFail":"Download"}})")}}, "",
       "package.json", "20", nullptr, "devEngines.runtime", on_fail::error},
      // In an array the first entry for node counts; its default depends on
      // whether it is the last.
      {"devEngines, an array: node last",
       {{"package.json", pkg(runtime + R"([{"name":"bun","version":"1"},{"name":"node","version":">=18"}]})")}}, "",
       "package.json", ">=18", nullptr, "devEngines.runtime", on_fail::error},
      {"devEngines, an array: node first",
       {{"package.json",
         pkg(runtime + R"([{"name":"node","version":"18.x"},{"name":"node","version":"20"},{"name":"deno"}]})")}},
       "", "package.json", "18.x", nullptr, "devEngines.runtime", on_fail::ignore},
      {"devEngines, an array: onFail as given",
       {{"package.json", pkg(runtime + R"([{"name":"node","version":"18","onFail":"download"},"bun"]})")}}, "",
       "package.json", "18", nullptr, "devEngines.runtime", on_fail::download},
      // What names no version goes on to the next source.
      {"devEngines naming another runtime only: engines.node",
       {{"package.json", pkg(runtime + R"({"name":"bun","version":"1.1"}},"engines":{"node":"18"})")}}, "",
       "package.json", "18", nullptr, "engines.node"},
      {"devEngines for node without a version: volta",
       {{"package.json", pkg(runtime + R"({"name":"node","onFail":"error"}},"volta":{"node":"20.11.1"})")}}, "",
       "package.json", "20.11.1", "v20.11.1", "volta.node"},
      {"devEngines with a version of range characters only: the .nvmrc",
       {{"package.json", pkg(runtime + R"({"name":"node","version":">= "}})")}, {".nvmrc", "16\n"}}, "", ".nvmrc",
       "16"},
      {"a runtime that is no object or array",
       {{"package.json", pkg(R"("devEngines":{"runtime":"node"},"engines":{"node":"18"})")}}, "", "package.json",
       "18", nullptr, "engines.node"},
      // Beside each other.
      {"devEngines before volta and engines.node",
       {{"package.json", pkg(R"("engines":{"node":"16"},"volta":{"node":"18.19.0"},)" + runtime + node20 + "}")}},
       "", "package.json", "^20.10", nullptr, "devEngines.runtime", on_fail::error},
      {"volta before engines.node",
       {{"package.json", pkg(R"("engines":{"node":">=16"},"volta":{"node":"18.19.0","npm":"10.2.4"})")}}, "",
       "package.json", "18.19.0", "v18.19.0", "volta.node"},
      {"a .node-version before devEngines", {{".node-version", "18\n"}, {"package.json", pkg(runtime + node20 + "}")}},
       "", ".node-version", "18"},
      {"package.json before .nvmrc and .tool-versions",
       {{"package.json", pkg(R"("volta":{"node":"18.19.0"})")}, {".nvmrc", "20\n"}, {".tool-versions", "nodejs 16\n"}},
       "", "package.json", "18.19.0", "v18.19.0", "volta.node"},
      {"a package.json that is no strict JSON names nothing",
       {{"package.json", "{\"volta\":{\"node\":\"18\"},}"}, {".nvmrc", "20\n"}}, "", ".nvmrc", "20"},
      {"an escaped key is still the key",
       {{"package.json", R"({"\u0065ngines":{"node":"18"}})"}, {".nvmrc", "20\n"}}, "", "package.json", "18",
       nullptr, "engines.node"},
      // .tool-versions: the nodejs line's first version, after .nvmrc.
      {".tool-versions with several tools",
       {{".tool-versions", "# tools\nruby 3.3.0\nnodejs   20.11.1 18.19.0  # pinned\npython 3.12.1\n"}}, "",
       ".tool-versions", "20.11.1", "v20.11.1"},
      {".nvmrc before .tool-versions", {{".tool-versions", "nodejs 18.19.0\n"}, {".nvmrc", "lts/*\n"}}, "", ".nvmrc",
       "lts/*"},
      {".tool-versions without nodejs: the parent's",
       {{".node-version", "18\n"}, {"sub/.tool-versions", "node 20\nnodejs\nruby 3.3.0\n# nodejs 16\n"}}, "sub",
       ".node-version", "18"},
      // .nvmrc by nvm's grammar.
      {".nvmrc: an option beside the version", {{".nvmrc", "npm=10\n20\n"}}, "", ".nvmrc", "20"},
      {".nvmrc: a range stays allowed", {{".nvmrc", ">=18 <21\n"}}, "", ".nvmrc", ">=18 <21"},
      {".nvmrc: only options names none, .tool-versions beside it",
       {{".nvmrc", "npm=10\n"}, {".tool-versions", "nodejs 18.19.0\n"}}, "", ".tool-versions", "18.19.0",
       "v18.19.0"},
      {".nvmrc: two version lines name none, the parent's",
       {{".node-version", "18\n"}, {"sub/.nvmrc", "20\n18\n"}}, "sub", ".node-version", "18"},
  });
}

// Only a complete version is rewritten: blanks go, V becomes v and a missing v is added, so "
// V20.11.1 " gives v20.11.1. Partial versions, ranges and keywords come back unchanged, 20 without
// a v and v18 with it. The row with slashes starts like a version but is none, so it gets no v
// either.
TEST(ProjectVersion, WhatDetectPrints) {
  const std::pair<const char *, const char *> rows[] = {
      {"20.11.1", "v20.11.1"}, {"v20.11.1", "v20.11.1"}, {" V20.11.1 ", "v20.11.1"}, {"20.0.0-rc.1", "v20.0.0-rc.1"},
      {"20", "20"},           {"v18", "v18"},           {"^18.17", "^18.17"},      {"18.x", "18.x"},
      {"lts/*", "lts/*"},     {"node", "node"},         {">=18 <21", ">=18 <21"},  {"lts/iron", "lts/iron"},
      {"21.0.0-rc.1/../../../evil", "21.0.0-rc.1/../../../evil"},
  };
  for (const auto &[name, printed] : rows) EXPECT_EQ(as_written(name), printed) << name;
}

// Exactly one version line is needed once comments, blank lines and options are set aside. An
// option has a key before its `=`, so npm=10 is one, while =18 and >=18 are version lines. The
// reason quotes the first option or the first two version lines and shortens the rest: 20, 18,
// npm=10 and 16 give "3 version lines (20 and 18, ...)".
TEST(ProjectVersion, NvmrcGrammar) {
  struct row {
    const char *text;
    const char *version;  // null: none
    // Empty when a version is found, but also when the text is empty or holds only comments: such
    // a file names none and has no reason to report.
    const char *why;
  };
  const row rows[] = {
      {"20\n", "20", ""},
      {"  # a comment\n\n lts/iron # the LTS\n", "lts/iron", ""},
      {"npm=10\nnode_mirror=https://example.org/dist\n18\n", "18", ""},
      {"=18\n", "=18", ""},
      {">=18\n", ">=18", ""},
      {"", nullptr, ""},
      {"# only a comment\n\n", nullptr, ""},
      {"npm=10\n", nullptr, "it holds only options (npm=10)"},
      {"npm=10\nother-key=x\n", nullptr, "it holds only options (npm=10, ...)"},
      {"20\n18\n", nullptr, "it has 2 version lines (20 and 18)"},
      {"20\n18\nnpm=10\n16\n", nullptr, "it has 3 version lines (20 and 18, ...)"},
  };
  for (const auto &r : rows) {
    nvmrc_reading got = read_nvmrc(r.text);
    // A missing version and a null column both turn into the same text, so one comparison covers
    // both cases and no null pointer is compared as a string.
    EXPECT_EQ(got.version.value_or("(none)"), r.version ? r.version : "(none)") << r.text;
    EXPECT_EQ(got.why, r.why) << r.text;
  }
}

// Why a nearer .nvmrc names none is told, with the file as messages name it,
// also when a file further up names the version.
TEST(ProjectVersion, TheReasonsForFilesPassedOver) {
  TreeDir dir;
  const std::string top = dir.top();
  fs::create_directories(top + "/p/sub");
  std::ofstream(top + "/p/.node-version") << "18\n";
  std::ofstream(top + "/p/sub/.nvmrc") << "npm=10\n";
  std::ofstream(top + "/p/.nvmrc") << "20\n16\n";  // beside a file that names one: never read
  // The walk begins in p/sub, where the .nvmrc holds only an option and is noted in `passed`, and
  // ends in p at .node-version.
  project_search search = search_project(top + "/p/sub");
  ASSERT_TRUE(search.found.has_value());
  EXPECT_EQ(search.found->file, top + "/p/.node-version");
  // A second entry would mean that p/.nvmrc had been read too, since its two version lines would
  // also earn a reason.
  ASSERT_EQ(search.passed.size(), 1u);
  EXPECT_EQ(search.passed[0].file, top + "/p/sub/.nvmrc");
  EXPECT_EQ(search.passed[0].why, top + "/p/sub/.nvmrc names no version: it holds only options (npm=10)");
}

TEST(ProjectVersion, StartingDirectoryInAnySpelling) {
  TreeDir dir;
  const std::string top = dir.top();
  fs::create_directories(top + "/p/a/b");
  std::ofstream(top + "/p/.nvmrc") << "20\n";
  const std::string file = top + "/p/.nvmrc";
  // The climb has to work on the resolved path. Cutting the last component off p/a/b/../../a as
  // text leaves p/a/b/../.., where .nvmrc is the right file under the wrong name, and the
  // comparison with `file` would fail.
  for (const std::string &start : {top + "/p/a/b/", top + "//p/./a/b", top + "/p/a/b/../../a", top + "/p"}) {
    auto found = find_project_version(start);
    ASSERT_TRUE(found.has_value()) << start;
    EXPECT_EQ(found->file, file) << start;
  }
  // Relative to the working directory, and the working directory itself.
  const std::string cwd = fs::current_path();
  // The working directory belongs to the whole process. It is set back right after the two
  // searches and before their results are asserted, because a failed ASSERT_ returns at once and
  // would leave later tests in a directory that TreeDir deletes.
  ASSERT_EQ(::chdir((top + "/p/a").c_str()), 0);
  auto relative = find_project_version("b");
  // The empty string stands for the working directory; cmd_hook_query starts its lookup from it as
  // well.
  auto here = find_project_version("");
  ASSERT_EQ(::chdir(cwd.c_str()), 0);
  ASSERT_TRUE(relative.has_value());
  EXPECT_EQ(relative->file, file);
  ASSERT_TRUE(here.has_value());
  EXPECT_EQ(here->file, file);
  EXPECT_EQ(here->shown, file) << "a file above the working directory is named by its path";
}

}  // namespace
