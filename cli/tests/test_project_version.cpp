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

struct tree_file {
  const char *path;  // below the tree's top
  std::string content;
};

struct tree_case {
  const char *what;
  std::vector<tree_file> files;
  const char *start;  // below the top
  const char *file;   // the file that names the version, "" for none
  const char *name;   // the name it gives
  const char *version = nullptr;  // what detect prints, when it is not "v" + name
};

class TreeDir {
 public:
  TreeDir() {
    char dir[] = "/tmp/zel-project-XXXXXX";
    top_ = mkdtemp(dir) ? dir : "";
  }
  ~TreeDir() {
    std::error_code ignored;
    fs::remove_all(top_, ignored);
  }
  const std::string &top() const { return top_; }

 private:
  std::string top_;
};

TEST(ProjectVersion, NearestDirectoryThatNamesAVersionWins) {
  using namespace std::string_literals;
  const tree_case rows[] = {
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
       ".zelrc", "lts/iron", "vlts/iron"},
      {"engines.node before an .nvmrc, the range whole",
       {{".nvmrc", "20\n"}, {"package.json", R"({"engines":{"node":">=18.2.0 <20"}})"}}, "", "package.json",
       ">=18.2.0 <20", "v18.2.0 <20"},
      {".nvmrc: comments and blank lines", {{".nvmrc", "# pinned for CI\n\n   \n  lts/iron  # the LTS\n20\n"}}, "",
       ".nvmrc", "lts/iron", "vlts/iron"},
      {".nvmrc: no line feed at the end, a carriage return", {{".nvmrc", "\r\nv20.11.1\r"}}, "", ".nvmrc",
       "v20.11.1", "v20.11.1"},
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
  };
  for (const auto &row : rows) {
    TreeDir dir;
    ASSERT_FALSE(dir.top().empty());
    const std::string top = dir.top() + "/top";
    fs::create_directories(top);
    for (const auto &f : row.files) {
      fs::path path = fs::path(top) / f.path;
      fs::create_directories(path.parent_path());
      if (path.filename() == "keep") continue;
      std::ofstream(path, std::ios::binary) << f.content;
    }
    const std::string start = top + (*row.start ? "/" + std::string(row.start) : "");
    auto found = find_project_version(start);
    if (!*row.file) {
      EXPECT_FALSE(found.has_value()) << row.what << ": found " << (found ? found->file : "");
      continue;
    }
    ASSERT_TRUE(found.has_value()) << row.what;
    EXPECT_EQ(found->file, top + "/" + row.file) << row.what;
    EXPECT_EQ(found->name, row.name) << row.what;
    EXPECT_EQ(found->version, row.version ? row.version : "v" + std::string(row.name)) << row.what;
  }
}

TEST(ProjectVersion, StartingDirectoryInAnySpelling) {
  TreeDir dir;
  const std::string top = dir.top();
  fs::create_directories(top + "/p/a/b");
  std::ofstream(top + "/p/.nvmrc") << "20\n";
  const std::string file = top + "/p/.nvmrc";
  for (const std::string &start : {top + "/p/a/b/", top + "//p/./a/b", top + "/p/a/b/../../a", top + "/p"}) {
    auto found = find_project_version(start);
    ASSERT_TRUE(found.has_value()) << start;
    EXPECT_EQ(found->file, file) << start;
  }
  // Relative to the working directory, and the working directory itself.
  const std::string cwd = fs::current_path();
  ASSERT_EQ(::chdir((top + "/p/a").c_str()), 0);
  auto relative = find_project_version("b");
  auto here = find_project_version("");
  ASSERT_EQ(::chdir(cwd.c_str()), 0);
  ASSERT_TRUE(relative.has_value());
  EXPECT_EQ(relative->file, file);
  ASSERT_TRUE(here.has_value());
  EXPECT_EQ(here->file, file);
  EXPECT_EQ(here->shown, file) << "a file above the working directory is named by its path";
}

}  // namespace
