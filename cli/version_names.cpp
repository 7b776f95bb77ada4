/*
 * Turns the text a user types for a version into a structured name, then picks the matching
 * candidates, newest first. parse_name tries keywords, then LTS lines, then a full version, and
 * last a range, which becomes a list of alternatives, each a set of half-open intervals that must
 * all hold. select filters by the kind found and uses satisfies for ranges. For a name that counts
 * LTS lines back, the caller has to pass select the list that lts_lines_of builds. Ordering goes
 * through zel_semver_compare throughout.
 */
#include "version_names.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>

#include "kestavor-zel.h"

namespace zel_cli {

namespace {

// The <cctype> functions are undefined for negative values other than EOF, so a char is cast to
// unsigned char before it reaches them.
bool blank(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }
bool digit(char c) { return c >= '0' && c <= '9'; }
char lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

// A version text becomes the name of one directory under R/versions: no "/"
// and no NUL anywhere in it.
bool one_entry(std::string_view text) { return text.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos; }

std::string lowered(std::string_view text) {
  std::string out(text);
  for (char &c : out) c = lower(c);
  return out;
}

// A run of digits at the front of `text`, consumed; nothing when there is no
// digit or the number does not fit.
std::optional<std::int64_t> take_number(std::string_view &text) {
  size_t n = 0;
  while (n < text.size() && digit(text[n])) ++n;
  if (n == 0) return std::nullopt;
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + n, value);
  // from_chars reports a number beyond 64 bits through ec. text is advanced only after this test,
  // so a failed call leaves it untouched.
  if (ec != std::errc() || end != text.data() + n) return std::nullopt;
  text.remove_prefix(n);
  return value;
}

std::string format(const version_triple &v) {
  std::string text = "v";
  text.append(std::to_string(v.major)).append(".").append(std::to_string(v.minor));
  text.append(".").append(std::to_string(v.patch));
  if (!v.prerelease.empty()) text.append("-").append(v.prerelease);
  return text;
}

int compare(const version_triple &a, const version_triple &b) {
  // zel_semver_compare takes C strings, so both triples are written out in canonical form first.
  // Callers rely only on the sign of the result.
  return zel_semver_compare(format(a).c_str(), format(b).c_str());
}

// A version in a range: up to three components, each a number or a wildcard
// (x, X or *); `numbers` counts the components before the first wildcard.
struct partial_version {
  // 0 means a bare wildcard such as "*", which sets no limit; "20.x" gives 1 with part {20, 0, 0}.
  int numbers = 0;
  std::int64_t part[3] = {0, 0, 0};
  std::string prerelease;

  // Components not given stay 0, so 20.11 starts at 20.11.0.
  version_triple floor() const { return {part[0], part[1], part[2], prerelease}; }
  // The first release after every version this partial version covers:
  // 20 -> 21.0.0, 20.11 -> 20.12.0, 20.11.1 -> 20.11.2.
  version_triple ceiling() const {
    // With numbers at 0 the last branch would yield 0.0.1, so callers handle a bare wildcard
    // before they ask for a ceiling.
    version_triple v{part[0], part[1], part[2], {}};
    if (numbers == 1) v = {part[0] + 1, 0, 0, {}};
    else if (numbers == 2) v = {part[0], part[1] + 1, 0, {}};
    else v.patch += 1;
    return v;
  }
};

std::optional<partial_version> parse_partial(std::string_view text) {
  if (!one_entry(text)) return std::nullopt;
  if (!text.empty() && text.front() == '=') text.remove_prefix(1);
  if (!text.empty() && (text.front() == 'v' || text.front() == 'V')) text.remove_prefix(1);
  partial_version p;
  // Rejects a lone "v" or "=", and an operator with no version after it.
  if (text.empty()) return std::nullopt;
  bool wildcard = false;
  for (int i = 0; i < 3 && !text.empty(); ++i) {
    if (i > 0) {
      // Whatever stops the loop here stays in text and is judged after it: a prerelease is taken,
      // anything else fails the parse. A trailing dot, as in "20.", fails in take_number instead.
      if (text.front() != '.') break;
      text.remove_prefix(1);
    }
    if (!text.empty() && (text.front() == 'x' || text.front() == 'X' || text.front() == '*')) {
      wildcard = true;
      text.remove_prefix(1);
      continue;
    }
    if (wildcard) return std::nullopt;  // 18.x.1
    auto number = take_number(text);
    if (!number) return std::nullopt;
    p.part[i] = *number;
    p.numbers = i + 1;
  }
  // A prerelease needs all three numbers before it, so "20.11-rc" is refused, and so is a dash
  // with nothing after it.
  if (!text.empty() && text.front() == '-' && p.numbers == 3 && text.size() > 1) {
    p.prerelease = std::string(text.substr(1));
    text = {};
  }
  if (!text.empty()) return std::nullopt;
  return p;
}

// One comparator (an operator and a partial version) as bounds; nothing when
// it is not one. The forms follow what package.json ranges mean in practice.
std::optional<version_bounds> parse_comparator(std::string_view text) {
  std::string_view op;
  // Longer operators must come before their own prefixes. If ">" were tried first, ">=18" would
  // leave "=18", parse_partial would drop the "=", and the range would silently turn into ">18".
  for (std::string_view candidate : {">=", "<=", ">", "<", "~>", "~", "^", "="}) {
    if (text.substr(0, candidate.size()) == candidate) {
      op = candidate;
      break;
    }
  }
  // A leading "=" is left in place because parse_partial strips it.
  if (op != "=") text.remove_prefix(op.size());
  auto p = parse_partial(text);
  if (!p) return std::nullopt;
  // Both bounds start open, which accepts any release; the branches below leave them so where a
  // wildcard sets no limit.
  version_bounds b;
  const bool any = p->numbers == 0;
  if (op.empty() || op == "=") {
    // "20.11" becomes [20.11.0, 20.12.0), and a full "20.11.1" becomes [20.11.1, 20.11.2).
    if (!any) b = {p->floor(), p->ceiling()};
  } else if (op == ">=") {
    if (!any) b.low = p->floor();
  } else if (op == ">") {
    // Equal bounds of 0.0.0 make an empty interval. Otherwise ">20.11" starts at 20.12.0, past all
    // that 20.11 covers, while ">20.0.0-rc.1" starts at 20.0.0, the release that follows that
    // prerelease.
    if (any) b = {version_triple{}, version_triple{}};  // nothing is above everything
    else if (p->numbers == 3 && !p->prerelease.empty()) b.low = version_triple{p->part[0], p->part[1], p->part[2], {}};
    else b.low = p->ceiling();
  } else if (op == "<") {
    if (any) b = {version_triple{}, version_triple{}};
    else b.high = p->floor();
  } else if (op == "<=") {
    // "<=20.11" ends before 20.12.0 and so takes in all of 20.11, but "<=20.0.0-rc.1" ends before
    // 20.0.0, because that release sorts after its prerelease.
    if (!any) b.high = p->numbers == 3 && !p->prerelease.empty()
                           ? version_triple{p->part[0], p->part[1], p->part[2], {}}
                           : p->ceiling();
  } else if (op == "~" || op == "~>") {
    // "~20" gives [20.0.0, 21.0.0) and "~20.11.1" gives [20.11.1, 20.12.0).
    if (!any) {
      b.low = p->floor();
      b.high = p->numbers == 1 ? version_triple{p->part[0] + 1, 0, 0, {}}
                               : version_triple{p->part[0], p->part[1] + 1, 0, {}};
    }
  } else {  // ^: up to the next change of the first non-zero component given
    if (!any) {
      // The high bound depends on leading zeros: ^18.17 ends before 19.0.0, ^0.3.1 before 0.4.0
      // and ^0.0.4 before 0.0.5. A component that was not given does not count as zero, so ^0 ends
      // before 1.0.0.
      b.low = p->floor();
      if (p->numbers == 1 || p->part[0] > 0) b.high = version_triple{p->part[0] + 1, 0, 0, {}};
      else if (p->numbers == 2 || p->part[1] > 0) b.high = version_triple{0, p->part[1] + 1, 0, {}};
      else b.high = version_triple{0, 0, p->part[2] + 1, {}};
    }
  }
  return b;
}

// One alternative of a range: comparators separated by blanks, an operator
// may stand apart from its version (">= 18"), or a hyphen range "A - B".
std::optional<std::vector<version_bounds>> parse_intersection(std::string_view text) {
  std::vector<std::string> tokens;
  while (true) {
    text = trimmed(text);
    if (text.empty()) break;
    size_t n = 0;
    while (n < text.size() && !blank(text[n])) ++n;
    tokens.emplace_back(text.substr(0, n));
    text.remove_prefix(n);
  }
  if (tokens.empty()) return std::vector<version_bounds>{version_bounds{}};  // "" and "||" parts: any
  // Only a dash standing alone between two versions is a hyphen range. "18 - 20.11" becomes
  // [18.0.0, 20.12.0): the upper end includes everything its partial version covers.
  if (tokens.size() == 3 && tokens[1] == "-") {
    auto from = parse_partial(tokens[0]);
    auto to = parse_partial(tokens[2]);
    if (!from || !to) return std::nullopt;
    version_bounds b;
    if (from->numbers > 0) b.low = from->floor();
    if (to->numbers > 0) b.high = to->ceiling();
    return std::vector<version_bounds>{b};
  }
  std::vector<version_bounds> bounds;
  for (size_t i = 0; i < tokens.size(); ++i) {
    std::string token = tokens[i];
    // A token made only of operator characters is joined to the next one, so ">= 18" is read as
    // ">=18". At the end of the list there is nothing to join, and parse_comparator refuses it.
    if (token.find_first_not_of("<>=~^") == std::string::npos && i + 1 < tokens.size()) token += tokens[++i];
    auto b = parse_comparator(token);
    if (!b) return std::nullopt;
    bounds.push_back(*b);
  }
  return bounds;
}

// A version that does not parse counts as a prerelease too, which keeps it out of the keyword and
// LTS results.
bool is_prerelease(const candidate &c) {
  auto v = parse_version(c.version);
  return !v || !v->prerelease.empty();
}

void newest_first(std::vector<candidate> &list) {
  // The sort is stable, so candidates that compare equal keep their input order.
  std::stable_sort(list.begin(), list.end(), [](const candidate &a, const candidate &b) {
    return zel_semver_compare(a.version.c_str(), b.version.c_str()) > 0;
  });
}

}  // namespace

// Stricter than parse_partial: all three numbers are required and neither wildcards nor "=" are
// accepted. parse_name relies on this to tell an exact version from a range.
std::optional<version_triple> parse_version(std::string_view text) {
  if (!one_entry(text)) return std::nullopt;
  if (!text.empty() && (text.front() == 'v' || text.front() == 'V')) text.remove_prefix(1);
  version_triple v;
  std::int64_t *parts[3] = {&v.major, &v.minor, &v.patch};
  for (int i = 0; i < 3; ++i) {
    if (i > 0) {
      if (text.empty() || text.front() != '.') return std::nullopt;
      text.remove_prefix(1);
    }
    auto number = take_number(text);
    if (!number) return std::nullopt;
    *parts[i] = *number;
  }
  if (!text.empty()) {
    // Only "-" with text after it may follow the patch number, so "20.11.1-" and "20.11.1+5" both
    // fail.
    if (text.front() != '-' || text.size() == 1) return std::nullopt;
    v.prerelease = std::string(text.substr(1));
  }
  return v;
}

bool names_one_directory(std::string_view version) { return !version.empty() && one_entry(version); }

bool same_codename(std::string_view a, std::string_view b) {
  return a.size() == b.size() && lowered(a) == lowered(b);
}

std::optional<version_name> parse_name(std::string_view text, std::string &why) {
  version_name name;
  text = trimmed(text);
  name.text = std::string(text);
  if (text.find('\0') != std::string_view::npos) {
    why = "a version name cannot hold a NUL byte";
    return std::nullopt;
  }
  const std::string key = lowered(text);
  if (key == "latest" || key == "node") {
    name.kind = name_kind::latest;
    return name;
  }
  if (key == "lts" || key == "lts/*") {
    name.kind = name_kind::lts;
    return name;
  }
  // A view into name.text, which must stay unchanged while line is in use; it keeps the letter
  // case as typed.
  std::string_view line;
  // A purely alphabetic word is taken for a codename, except "x", which goes on to the range
  // parser as a wildcard, and "v", which ends in the error below.
  bool letters = !key.empty() && std::all_of(key.begin(), key.end(), [](char c) { return c >= 'a' && c <= 'z'; });
  if (key.rfind("lts/", 0) == 0) line = std::string_view(name.text).substr(4);
  else if (letters && key != "x" && key != "v") line = name.text;
  if (!line.empty() && line.front() == '-') {
    std::string_view n = line.substr(1);
    auto back = take_number(n);
    // "lts/-0" and trailing characters are refused; the upper limit also keeps the cast to int in
    // range.
    if (back && n.empty() && *back >= 1 && *back < 1000) {
      name.kind = name_kind::lts_back;
      name.lines_back = static_cast<int>(*back);
      return name;
    }
  } else if (!line.empty() && std::all_of(line.begin(), line.end(), [](char c) {
               return std::isalpha(static_cast<unsigned char>(c)) != 0;
             })) {
    name.kind = name_kind::lts_line;
    name.codename = std::string(line);
    return name;
  }
  if (key.rfind("lts/", 0) != 0 && (!letters || key == "x")) {
    // Tried before ranges because the kind matters: an exact name can select a prerelease, a range
    // cannot.
    if (auto exact = parse_version(text)) {
      name.kind = name_kind::exact;
      name.exact = format(*exact);
      return name;
    }
    name.kind = name_kind::range;
    std::string_view rest = text;
    // Blank input has to fail here, since parse_intersection would read it as "any version".
    bool ok = !rest.empty();
    while (ok) {
      // Without another "||", substr takes the whole remainder and the loop ends after it. A
      // trailing "||" leaves an empty part, which adds an alternative that accepts any release.
      size_t bar = rest.find("||");
      auto bounds = parse_intersection(rest.substr(0, bar));
      if (!bounds) ok = false;
      else name.alternatives.push_back(std::move(*bounds));
      if (bar == std::string_view::npos) break;
      rest.remove_prefix(bar + 2);
    }
    if (ok) return name;
  }
  why = "\"" + name.text + "\" is not a version, a version range, an LTS line or latest";
  return std::nullopt;
}

bool satisfies(const version_name &name, const version_triple &version) {
  if (name.kind != name_kind::range || !version.prerelease.empty()) return false;
  // One alternative is enough, but all of its bounds must hold. For ">=18 <21", 20.5.0 passes
  // both, while 21.0.0 equals the exclusive high bound and fails.
  for (const auto &alternative : name.alternatives) {
    bool all = true;
    for (const auto &b : alternative) {
      if ((b.low && compare(version, *b.low) < 0) || (b.high && compare(version, *b.high) >= 0)) {
        all = false;
        break;
      }
    }
    if (all) return true;
  }
  return false;
}

std::vector<std::string> lts_lines_of(const std::vector<candidate> &releases) {
  std::vector<candidate> lts;
  for (const auto &r : releases)
    if (!r.lts.empty() && !is_prerelease(r)) lts.push_back(r);
  newest_first(lts);
  std::vector<std::string> lines;
  // Since the list is already sorted, the first release seen of each codename is its newest, and
  // that fixes the line's place.
  for (const auto &r : lts)
    if (std::none_of(lines.begin(), lines.end(), [&](const std::string &l) { return same_codename(l, r.lts); }))
      lines.push_back(r.lts);
  return lines;
}

std::vector<candidate> select(const version_name &name, const std::vector<candidate> &candidates,
                              const std::vector<std::string> &lts_lines) {
  std::vector<candidate> chosen;
  std::string line = name.codename;
  if (name.kind == name_kind::lts_back) {
    // Index 0 is the newest line, so lts/-1 reads index 1. With two lines known, lts/-2 goes past
    // the end and selects nothing.
    if (static_cast<size_t>(name.lines_back) >= lts_lines.size()) return chosen;
    line = lts_lines[name.lines_back];
  }
  for (const auto &c : candidates) {
    bool take = false;
    if (name.kind == name_kind::exact) {
      // Comparing equal is not enough: the candidate must also be a complete version by
      // parse_version.
      take = zel_semver_compare(c.version.c_str(), name.exact.c_str()) == 0 && parse_version(c.version).has_value();
    } else if (name.kind == name_kind::range) {
      auto v = parse_version(c.version);
      take = v && satisfies(name, *v);
    } else if (!is_prerelease(c)) {
      switch (name.kind) {
        case name_kind::latest: take = true; break;
        case name_kind::lts: take = !c.lts.empty(); break;
        // Serves both lts_line and lts_back, as line already holds the codename typed or looked
        // up.
        default: take = !c.lts.empty() && same_codename(c.lts, line); break;
      }
    }
    if (take) chosen.push_back(c);
  }
  newest_first(chosen);
  return chosen;
}

// The result points into the caller's text, which must outlive it; text of blanks alone gives an
// empty view.
std::string_view trimmed(std::string_view text) {
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

}  // namespace zel_cli
