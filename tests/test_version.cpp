// Canonical version texts and the order of versions.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "kestavor-zel.h"
#include "version.hpp"
#include "version_order_cases.hpp"

using namespace zel;

namespace {

// Checks how version texts are normalised, parsed, compared and sorted, on plain strings and
// without a storage root. The tests are mostly tables whose rows pair an input with its expected
// result, and a failing row prints its input. Normalising tidies the ends, sets the leading "v"
// and does not reject bad text, while parsing reads the numbers it can and leaves the other fields
// at zero.
struct NormalizeCase {
  std::string input;
  std::string expected;
};

TEST(NormalizeVersion, CanonicalForms) {
  // Too long for the 64-byte buffer below, so the result stops at 63 characters: "v" and 62
  // digits. In the last row "v", 61 ones and one space make up the 63, the "x" is cut off, and the
  // space is then trimmed.
  const std::string digits80(80, '7');
  const std::vector<NormalizeCase> cases = {
      {"20.11.1", "v20.11.1"},
      {"v20.11.1", "v20.11.1"},
      {"V20", "v20"},
      {"  v20.11.1  ", "v20.11.1"},
      {"\tv18\n", "v18"},
      {"vv20", "vv20"},
      {"v 20", "v 20"},
      {"20.x", "v20.x"},
      {"lts/*", "vlts/*"},
      {"latest", "vlatest"},
      {"", "v"},
      {" \t\r\n\v\f", "v"},
      {"v", "v"},
      {digits80, std::string("v").append(digits80, 0, 62)},
      // The cut comes first, then trailing white space of what is left goes.
      {std::string(61, '1').append("  x"), std::string("v").append(61, '1')},
  };
  for (const auto &c : cases) {
    char out[64];
    normalize_version(c.input.c_str(), out, sizeof out);
    EXPECT_EQ(out, c.expected) << "input [" << c.input << "]";
  }
}

TEST(TrimInplace, BothEndsAndWhiteSpaceAlone) {
  // An array rather than a pointer to a literal, since trim_inplace writes to its argument. The
  // inner space must survive.
  char a[] = " \t a b \r\n";
  trim_inplace(a);
  EXPECT_STREQ(a, "a b");
  char b[] = " \n ";
  trim_inplace(b);
  EXPECT_STREQ(b, "");
  char c[] = "";
  trim_inplace(c);
  EXPECT_STREQ(c, "");
}

struct ParseCase {
  std::string text;
  int64_t major, minor, patch;
  std::string prerelease;
};

TEST(ParseSemver, FieldsAsStrtolReadsThem) {
  const std::string letters70(70, 'q');
  // Parsing stops at the first thing that does not fit: "1.x.3" loses its 3, yet "1..3" keeps it
  // because an empty field counts as 0. A prerelease is read only after the patch field, so
  // "1.2-beta" has none. Numbers out of range stick at the 64-bit limits.
  const std::vector<ParseCase> cases = {
      {"v20.11.1", 20, 11, 1, ""},
      {" V v20.11.1", 20, 11, 1, ""},
      {"vv18", 18, 0, 0, ""},
      {"18.2", 18, 2, 0, ""},
      {"1.2.3-rc.1+build.5", 1, 2, 3, "rc.1+build.5"},
      {"1.2.3+build", 1, 2, 3, ""},
      {"1.2.3-", 1, 2, 3, ""},
      {"1.2-beta", 1, 2, 0, ""},
      {"1.2.3.4", 1, 2, 3, ""},
      {"1..3", 1, 0, 3, ""},
      {"1.x.3", 1, 0, 0, ""},
      {"1.2.-rc", 1, 2, 0, "rc"},
      {"1. 2.3", 1, 2, 3, ""},
      {"1 .2.3", 1, 0, 0, ""},
      {"v-1.2.3", -1, 2, 3, ""},
      {"0x10.1.1", 0, 0, 0, ""},
      {"latest", 0, 0, 0, ""},
      {"", 0, 0, 0, ""},
      {std::string(20, '9') + ".1.1", INT64_MAX, 1, 1, ""},
      {"-" + std::string(20, '9') + ".1.1", INT64_MIN, 1, 1, ""},
      {"1.2.3-" + letters70, 1, 2, 3, letters70.substr(0, 63)},
  };
  for (const auto &c : cases) {
    semver_parts p;
    std::memset(&p, 0x5a, sizeof p);  // every field must be set, not left over
    parse_semver(c.text.c_str(), &p);
    EXPECT_EQ(p.major, c.major) << c.text;
    EXPECT_EQ(p.minor, c.minor) << c.text;
    EXPECT_EQ(p.patch, c.patch) << c.text;
    EXPECT_EQ(p.prerelease, c.prerelease) << c.text;
  }
}

TEST(SemverCompare, Table) {
  std::vector<zel_test::CompareCase> cases = zel_test::version_order_cases();
  cases.insert(cases.end(), {
                                // Prereleases compare as unsigned bytes.
                                {"1.0.0-\xc3\xa9", "1.0.0-z", 1},
                                // The full 64-bit range, not a narrower type.
                                {"5000000000.0.0", "4999999999.0.0", 1},
                                {"v-1.0.0", "v0.0.0", -1},
                            });
  for (const auto &c : cases) {
    // Streaming a null char pointer is undefined, so the messages put a text in its place.
    EXPECT_EQ(zel_semver_compare(c.a, c.b), c.expected)
        << (c.a ? c.a : "(null)") << " vs " << (c.b ? c.b : "(null)");
    // The order is antisymmetric.
    EXPECT_EQ(zel_semver_compare(c.b, c.a), -c.expected)
        << (c.b ? c.b : "(null)") << " vs " << (c.a ? c.a : "(null)");
  }
}

TEST(InstalledSortDesc, NewestFirst) {
  struct Entry {
    // Must stay the first member: the comparator gets just the address of an element and knows
    // nothing of this local type.
    char name[64];
    int payload;
  };
  Entry entries[] = {{"v18.19.0", 0}, {"v20.11.1", 1}, {"v20.9.0", 2}, {"foo", 3}, {"v21.0.0-rc.1", 4}};
  // Fields compare as numbers, so 20.11.1 comes before 20.9.0. The major number outweighs the
  // prerelease of v21.0.0-rc.1, and "foo" parses as 0.0.0 and ends up last.
  std::qsort(entries, std::size(entries), sizeof(Entry), installed_sort_desc);
  std::vector<std::string> order;
  for (const auto &e : entries) order.push_back(e.name);
  EXPECT_EQ(order, (std::vector<std::string>{"v21.0.0-rc.1", "v20.11.1", "v20.9.0", "v18.19.0", "foo"}));
}

}  // namespace
