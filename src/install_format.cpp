// The choice between a release's .tar.xz and .tar.gz, and what the root
// remembers for it.
#include "install_format.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "core.hpp"
#include "fs.hpp"
#include "raii.hpp"
#include "testing.hpp"

namespace zel {

namespace {

// The probe's window: the rate is taken between these two counts of the
// body's bytes, after the first megabyte (a server's first burst, a
// connection's slow start) and within what the stream of a probing
// unpacking holds, so that the unpacking never holds the download back
// while it is timed.
uint64_t s_probe_from = 1u << 20;
uint64_t s_probe_to = 5u << 20;
double s_probe_xz_rate = 0;  // set by the tests' seam alone

// The share of the decoding's rate that a streamed unpacking keeps: the
// tar reader and the writer's waits on the same thread take the rest
// (1.1 s of decoding in a 1.21 s installation of v20.11.1 here).
constexpr double k_xz_pipeline = 0.9;

// What a switch costs beyond the .tar.gz's own transfer: a new request.
constexpr double k_switch_seconds = 0.02;

// The longest record read.
constexpr std::size_t k_record_limit = 256;

constexpr const char k_record_name[] = "transfer-rate";

double xz_floor_rate(double xz_rate) { return (xz_rate > 0 ? xz_rate : k_default_xz_rate) * k_xz_pipeline; }

// A rate in decimal digits, at least 1, and nothing else.
bool parse_rate(std::string_view text, double *out) {
  if (text.empty() || text.size() > 15) return false;
  double value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  *out = value;
  return value >= 1;
}

}  // namespace

bool read_archive_preference(archive_preference *out) {
  const char *value = std::getenv(k_archive_variable);
  if (!value || !value[0] || std::strcmp(value, "auto") == 0) {
    *out = archive_preference::automatic;
  } else if (std::strcmp(value, "gz") == 0) {
    *out = archive_preference::gz;
  } else if (std::strcmp(value, "xz") == 0) {
    *out = archive_preference::xz;
  } else {
    set_error("Invalid KESTAVOR_ZEL_ARCHIVE: %.200s", value);
    return false;
  }
  return true;
}

// ---- The record ------------------------------------------------------------

std::string format_transfer_record(const transfer_record &record) {
  char text[k_record_limit] = "";
  int n = 0;
  if (record.link_rate >= 1) {
    n = std::snprintf(text, sizeof text, "link %.0f %s\n", record.link_rate, record.link_exact ? "exact" : "at-least");
  }
  if (record.xz_rate >= 1 && n >= 0) std::snprintf(text + n, sizeof text - n, "xz %.0f\n", record.xz_rate);
  return text;
}

transfer_record parse_transfer_record(std::string_view text) {
  transfer_record out;
  if (text.size() > k_record_limit) return out;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    if (end == std::string_view::npos) return transfer_record{};
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end + 1);
    if (line.rfind("link ", 0) == 0) {
      line.remove_prefix(5);
      const std::size_t space = line.find(' ');
      if (space == std::string_view::npos || !parse_rate(line.substr(0, space), &out.link_rate)) return {};
      const std::string_view how = line.substr(space + 1);
      if (how != "exact" && how != "at-least") return transfer_record{};
      out.link_exact = how == "exact";
    } else if (line.rfind("xz ", 0) == 0) {
      if (!parse_rate(line.substr(3), &out.xz_rate)) return transfer_record{};
    } else {
      return transfer_record{};
    }
  }
  return out;
}

transfer_record read_transfer_record() {
  char path[1024];
  storage_path(path, sizeof path, k_record_name);
  // Only a regular file, never waited on.
  const unique_fd fd(open_regular(path));
  if (!fd) return {};
  char text[k_record_limit + 2];
  const ssize_t n = read_full(fd.get(), text, sizeof text);
  if (n < 0 || static_cast<std::size_t>(n) > k_record_limit) return {};
  return parse_transfer_record(std::string_view(text, static_cast<std::size_t>(n)));
}

void write_transfer_record(const transfer_record &record) {
  char path[1024];
  storage_path(path, sizeof path, k_record_name);
  const std::string text = format_transfer_record(record);
  // Never written through a link; a reader that finds it half-written
  // takes it for none.
  const unique_fd fd(open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0644));
  struct stat st;
  if (!fd || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  write_all(fd.get(), text.data(), text.size());
}

// ---- The choice ------------------------------------------------------------

format_plan plan_format(archive_preference preference, const transfer_record &record) {
  if (preference == archive_preference::gz) return format_plan::gz;
  if (preference == archive_preference::xz) return format_plan::xz;
  // Installed from afresh with nothing that overlaps, the .tar.gz is sooner
  // on a link faster than the xz decoding's rate times its share of bytes;
  // below that the transfer of the .tar.xz takes longer than its decoding,
  // and is the shorter transfer.
  const double break_even = k_gz_per_xz * xz_floor_rate(record.xz_rate);
  if (record.link_rate > break_even) return format_plan::gz;
  return record.link_exact ? format_plan::xz : format_plan::probe;
}

transfer_watch::transfer_watch(bool probing, double xz_rate, bool replayed)
    : xz_rate_(xz_floor_rate(s_probe_xz_rate > 0 ? s_probe_xz_rate : xz_rate)), settled_(!probing),
      skipping_(replayed) {}

void transfer_watch::on_response(long status, long long length) {
  if (skipping_ && received_ == 0 && status == 200 && length_ < 0) {
    length_ = length;  // the replay's, as a fresh 200's
    return;
  }
  skipping_ = false;
  // Only a body that begins the file is the archive's whole.
  if (status != 200 && status != 206) return;
  received_ = 0;
  at_from_ = 0;
  if (status == 200) length_ = length;
  if (status == 206) settled_ = true;  // a resumed body is not timed
}

void transfer_watch::on_body(std::size_t len) {
  if (skipping_) return;
  const clock::time_point now = clock::now();
  if (received_ == 0) first_ = now;
  received_ += len;
  last_ = now;
  if (at_from_ == 0 && received_ >= s_probe_from) {
    at_from_ = received_;
    from_ = now;
  }
  if (!settled_ && at_from_ != 0 && received_ > at_from_) decide(now, received_ >= s_probe_to);
}

// Within the probe's window, once a fifth of it has arrived: abandons the
// .tar.xz when the .tar.gz, taken afresh, would be done in less than half
// the time that what is left of the .tar.xz takes (a link several times
// too fast for xz is told early, and wastes little); at its end, when the
// .tar.gz would be done sooner at all.
void transfer_watch::decide(clock::time_point now, bool last) {
  const double span = std::chrono::duration<double>(now - from_).count();
  const uint64_t timed = received_ - at_from_;
  if (!last && timed * 5 < s_probe_to - s_probe_from) return;
  if (last) settled_ = true;
  if (length_ <= 0 || static_cast<uint64_t>(length_) <= received_) {
    settled_ = true;
    return;
  }
  // Blocks of the same instant tell no rate yet.
  if (span <= 0) return;
  const double rate = static_cast<double>(timed) / span;
  const double size = static_cast<double>(length_);
  const double elapsed = std::chrono::duration<double>(now - first_).count();
  const double rest_of_xz = std::max((size - static_cast<double>(received_)) / rate, size / xz_rate_ - elapsed);
  const double gz = k_gz_per_xz * size / rate + k_switch_seconds;
  abandon_ = last ? gz < rest_of_xz : 2 * gz < rest_of_xz;
}

bool transfer_watch::settle() {
  if (!settled_ || abandon_ || announced_) return false;
  announced_ = true;
  return true;
}

bool transfer_watch::link_rate(double waited, double *rate, bool *exact) const {
  const double span = std::chrono::duration<double>(last_ - first_).count();
  if (received_ < s_probe_from || span <= 0) return false;
  *rate = static_cast<double>(received_) / span;
  *exact = waited < span / 10;
  return true;
}

void testing::set_format_probe(unsigned long long from_bytes, unsigned long long to_bytes, double xz_rate) {
  s_probe_from = from_bytes ? from_bytes : 1u << 20;
  s_probe_to = to_bytes ? to_bytes : 5u << 20;
  s_probe_xz_rate = xz_rate;
}

}  // namespace zel
