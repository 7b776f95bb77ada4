// Version names resolved against release listings: a small made-up index
// that holds the awkward cases, and the real index for a few rows.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "listings.hpp"
#include "shell_env.hpp"
#include "version_names.hpp"

namespace {

using namespace zel_cli;

// Turns an index file into the candidates that select works on. If the listing cannot be read, the
// failure is recorded and an empty list returned; ASSERT_ is no choice here, as it cannot leave a
// function that returns a value.
std::vector<candidate> load_index(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  auto releases = read_releases(text.str());
  EXPECT_TRUE(releases.has_value()) << path;
  std::vector<candidate> list;
  for (auto &r : releases.value_or(std::vector<release>{})) list.push_back({r.version, r.lts});
  return list;
}

// The newest release a name selects, or "" when it selects none.
std::string resolve(const std::string &text, const std::vector<candidate> &index) {
  std::string why;
  auto name = parse_name(text, why);
  EXPECT_TRUE(name.has_value()) << text << ": " << why;
  // No row expects "?", so a name that fails to parse cannot pass for one that parses and matches
  // nothing, such as 22 in the small index.
  if (!name) return "?";
  // The LTS lines come from the same index, so lts/-1 counts back among the lines this list really
  // holds.
  auto chosen = select(*name, index, lts_lines_of(index));
  return chosen.empty() ? "" : chosen.front().version;
}

struct row {
  const char *name;
  const char *expected;  // "" when nothing matches
};

// A bound with parts left out covers the whole line: <=20 still takes v20.11.1, >20.11 skips all
// of 20.11 and gives v21.7.1, and 18.16 - 18.17 reaches v18.17.1. A caret on major 0 stays within
// the minor, so ^0.10 gives v0.10.48 and not v0.12.18. The prerelease v22.0.0-rc.1 is found by its
// exact name but not by 22 or >=22.
TEST(VersionNames, ResolveAgainstSmallIndex) {
  const auto index = load_index(ZEL_CLI_TEST_DATA_DIR "/small_index.json");
  const row rows[] = {
      // Prefixes, component by component, newest by version and not by date.
      {"20", "v20.11.1"},
      {"v20", "v20.11.1"},
      {"20.11", "v20.11.1"},
      {"20.9", "v20.9.0"},
      {"2", "v2.1.0"},
      {"18", "v18.20.8"},
      {"21.0", "v21.0.0"},
      {"0", "v0.12.18"},
      // Exact names, a prerelease too.
      {"20.11.0", "v20.11.0"},
      {" v20.11.0 ", "v20.11.0"},
      {"V20.11.0", "v20.11.0"},
      {"v22.0.0-rc.1", "v22.0.0-rc.1"},
      {"21.0.0-rc.2", "v21.0.0-rc.2"},
      // Keywords and LTS lines.
      {"latest", "v21.7.1"},
      {"node", "v21.7.1"},
      {"Latest", "v21.7.1"},
      {"lts", "v20.11.1"},
      {"lts/*", "v20.11.1"},
      {"lts/iron", "v20.11.1"},
      {"LTS/Iron", "v20.11.1"},
      {"iron", "v20.11.1"},
      {"IRON", "v20.11.1"},
      {"hydrogen", "v18.20.8"},
      {"lts/gallium", "v16.20.2"},
      {"lts/-1", "v18.20.8"},
      {"lts/-2", "v16.20.2"},
      // Ranges as package.json engines.node writes them.
      {">=18", "v21.7.1"},
      {">= 18", "v21.7.1"},
      {">=18 <21", "v20.11.1"},
      {">=18.0.0 <20", "v19.9.0"},
      {">= 18 < 20", "v19.9.0"},
      {">20.11", "v21.7.1"},
      {">20.11.0 <21", "v20.11.1"},
      {"<=20.9", "v20.9.0"},
      {"<=20", "v20.11.1"},
      {"<20", "v19.9.0"},
      {"^18.17", "v18.20.8"},
      {"^18.17.1", "v18.20.8"},
      {"^20.11.0", "v20.11.1"},
      {"^0.12", "v0.12.18"},
      {"^0.12.3", "v0.12.18"},
      {"^0.10", "v0.10.48"},
      {"^0", "v0.12.18"},
      {"~20.11", "v20.11.1"},
      {"~20.9", "v20.9.0"},
      {"~20", "v20.11.1"},
      {"~0.12.3", "v0.12.18"},
      {"~>18.16", "v18.16.0"},
      {"18.x", "v18.20.8"},
      {"20.11.x", "v20.11.1"},
      {"v18.X", "v18.20.8"},
      {"18.*", "v18.20.8"},
      {"*", "v21.7.1"},
      {"x", "v21.7.1"},
      {"16 || 18", "v18.20.8"},
      {"18 || 20", "v20.11.1"},
      {"16.0 || 2", "v16.0.0"},
      {"^16.0.0 || ^19", "v19.9.0"},
      {"1 - 2", "v2.1.0"},
      {"18.16 - 18.17", "v18.17.1"},
      {"=v18.17.0", "v18.17.0"},
      // Nothing: a prerelease alone, gaps, lines that are not there.
      {"22", ""},
      {"22.x", ""},
      {">=22", ""},
      {"21.99", ""},
      {"20.10", ""},
      {"99", ""},
      {"^0.0.3", ""},
      {"lts/-3", ""},
      {"lts/argon", ""},
      {"argon", ""},
      {"20.11.2", ""},
      {">20.11.1 <21", ""},
  };
  for (const auto &r : rows) EXPECT_EQ(resolve(r.name, index), r.expected) << "name: " << r.name;
}

TEST(VersionNames, ResolveAgainstRealIndex) {
  const auto index = load_index(ZEL_TEST_INDEX);
  // An index cut short would make the rows below fail with misleading answers, so the test stops
  // here first.
  ASSERT_GT(index.size(), 800u);
  // These answers belong to the contents of this one index file; replacing it with a newer one
  // means updating them. lts/-11 counts back past the oldest LTS line and so selects nothing.
  const row rows[] = {
      {"20", "v20.19.5"},     {"lts/iron", "v20.19.5"}, {"iron", "v20.19.5"},  {"lts", "v24.11.0"},
      {"lts/-1", "v22.21.1"}, {"latest", "v25.1.0"},    {">=18", "v25.1.0"},   {"^20.11.0", "v20.19.5"},
      {"18 || 20", "v20.19.5"}, {"~18.17", "v18.17.1"}, {"4", "v4.9.1"},       {"0.12", "v0.12.18"},
      {"20.11.1", "v20.11.1"}, {"lts/argon", "v4.9.1"}, {"21.99", ""},         {"lts/-11", ""},
  };
  for (const auto &r : rows) EXPECT_EQ(resolve(r.name, index), r.expected) << "name: " << r.name;
}

// The range 20 lists v20.2.0 but lts/iron does not, since a line takes only releases that carry
// its name. 21 leaves out v21.0.0-rc.2, which its exact name does find.
TEST(VersionNames, ListsEveryMatchNewestFirst) {
  const auto index = load_index(ZEL_CLI_TEST_DATA_DIR "/small_index.json");
  std::string why;
  auto versions = [&](const char *text) {
    std::vector<std::string> out;
    auto name = parse_name(text, why);
    if (name)
      for (auto &c : select(*name, index, lts_lines_of(index))) out.push_back(c.version);
    return out;
  };
  EXPECT_EQ(versions("20"), (std::vector<std::string>{"v20.11.1", "v20.11.0", "v20.9.0", "v20.2.0"}));
  EXPECT_EQ(versions("lts/iron"), (std::vector<std::string>{"v20.11.1", "v20.11.0", "v20.9.0"}));
  EXPECT_EQ(versions("21"), (std::vector<std::string>{"v21.7.1", "v21.0.0"}));
  // lts/-N counts along this order: Hydrogen is -1, Gallium is -2, and -3 has no line left.
  EXPECT_EQ(lts_lines_of(index), (std::vector<std::string>{"Iron", "Hydrogen", "Gallium"}));
}

TEST(VersionNames, RejectsWhatIsNoName) {
  for (const char *text : {"", "  ", "20.x.1", "lts/20", "lts/-0", "lts/", "^", ">=", "20..1", ">=x.1",
                           "1.2.3.4", "20.11.1beta", "v", "18 ||| 20", "lts/iron!", "~latest"}) {
    // Declared anew for each text, so that a reason left by an earlier one cannot satisfy the
    // check below.
    std::string why;
    EXPECT_FALSE(parse_name(text, why).has_value()) << "name: \"" << text << "\"";
    EXPECT_NE(why.find("is not a version"), std::string::npos) << why;
  }
}

// A version names one directory under R/versions: "/" and NUL are refused
// wherever they stand, in exact names and in ranges alike.
TEST(VersionNames, RefusesNamesThatAreNoSingleDirectory) {
  using namespace std::string_literals;
  // The `s` suffix keeps the NULs: "20\0"s has three characters, while a plain literal would
  // arrive as 20, a valid name.
  for (const std::string &text : {"21.0.0-rc.1/../../../evil"s, "v20.11.1/"s, "20.11.1-a/b"s, ">=20.0.0-rc/x"s,
                                 "^1.2.3-x/.."s, "20.11.1\0/../x"s, "20\0"s, "lts/iron\0"s}) {
    std::string why;
    EXPECT_FALSE(parse_name(text, why).has_value()) << "name: " << text;
    EXPECT_FALSE(parse_version(text).has_value()) << "version: " << text;
  }
  // The empty name is refused too: joined to the versions directory it would mean that directory
  // itself and not one inside it.
  const std::pair<std::string, bool> dirs[] = {{"v20.11.1", true}, {"v21.0.0-rc.1", true}, {"", false},
                                               {"v1/..", false},   {"v1\0x"s, false},     {"/", false}};
  for (auto &[dir, ok] : dirs) EXPECT_EQ(names_one_directory(dir), ok) << dir;
}

// A bare word such as iron is a codename, but x is a wildcard and so a range, and node is a
// keyword. v20 is a range because parts are left out; 20.11.1 is exact.
TEST(VersionNames, KindsTellCodenamesFromVersions) {
  std::string why;
  const std::pair<const char *, name_kind> rows[] = {
      {"iron", name_kind::lts_line},  {"lts/Iron", name_kind::lts_line}, {"v20", name_kind::range},
      {"20.11.1", name_kind::exact},  {"x", name_kind::range},           {"lts/-1", name_kind::lts_back},
      {"node", name_kind::latest},    {"lts/*", name_kind::lts},
  };
  for (auto &[text, kind] : rows) {
    auto name = parse_name(text, why);
    ASSERT_TRUE(name.has_value()) << text;
    EXPECT_EQ(name->kind, kind) << text;
  }
}

// The installed listing's SAX reader: members count only directly in the
// objects of the root array, and only with the types the library writes.
TEST(Listings, ReadsTheInstalledListing) {
  // The nested `extra` must not leak v1.0.0 or its `current` into the second row. In the third
  // object each member has the wrong type or sits inside a list, so its fields stay empty or
  // false. The empty object still counts, which makes four rows.
  auto rows = read_installed(
      R"([{"version":"v20.11.1","current":true,"path":"/r/versions/v20.11.1"},)"
      R"({"extra":{"version":"v1.0.0","current":true},"version":"v18.20.8","current":false,"path":"/r/\u00e9"},)"
      R"({"version":18,"current":"true","list":["v9.9.9",{"path":"/x"}]},{}])");
  ASSERT_TRUE(rows.has_value());
  ASSERT_EQ(rows->size(), 4u);
  EXPECT_EQ((*rows)[0].version, "v20.11.1");
  EXPECT_TRUE((*rows)[0].current);
  EXPECT_EQ((*rows)[0].path, "/r/versions/v20.11.1");
  EXPECT_EQ((*rows)[1].version, "v18.20.8");
  EXPECT_FALSE((*rows)[1].current);
  // The JSON escape for U+00E9 arrives as its two UTF-8 bytes.
  EXPECT_EQ((*rows)[1].path, "/r/\xc3\xa9");
  EXPECT_EQ((*rows)[2].version, "");
  EXPECT_FALSE((*rows)[2].current);
  EXPECT_EQ((*rows)[2].path, "");
  // The fallback holds one row, so a failed read would give size 1: an empty array has to be a
  // successful, empty answer.
  EXPECT_EQ(read_installed("[]").value_or(std::vector<installed_version>{{"x", true, "y"}}).size(), 0u);
  // The text must be one complete array. Cut-off input gives no value at all instead of the rows
  // read so far, and so does a second value after the first.
  for (const char *bad : {"", "{}", "{\"version\":\"v1\"}", "[{]", "[{\"version\":\"v1\"}", "\"[]\"", "[] []"})
    EXPECT_FALSE(read_installed(bad).has_value()) << bad;
}

TEST(ShellEnv, QuotesPathsForEachShell) {
  EXPECT_EQ(export_path_line("/r/current/bin"), "export PATH=\"/r/current/bin:$PATH\"");
  // The directory stands in double quotes together with $PATH, which must still expand, so quotes,
  // dollar signs, backticks and backslashes in the directory each get a backslash.
  EXPECT_EQ(export_path_line("/a \"b\" $c`d\\"), "export PATH=\"/a \\\"b\\\" \\$c\\`d\\\\:$PATH\"");
  env_request r;
  r.shell = shell_kind::fish;
  r.path_dir = "/it's/bin";
  // In fish $PATH stands outside the single quotes, and inside them a quote can be escaped with a
  // backslash.
  EXPECT_EQ(env_script(r), "set -gx PATH '/it\\'s/bin' $PATH\n");
  r.shell = shell_kind::bash;
  r.use_on_cd = true;
  r.zel = "/o'k/zel";
  r.root = "/root dir";
  // Bash has no escape inside single quotes, so the string is closed, an escaped quote added and
  // the string opened again. The rest of the script is not compared.
  EXPECT_NE(env_script(r).find("'/o'\\''k/zel' --root '/root dir' bin-dir"), std::string::npos);
}

}  // namespace
