// Which archive of a linux-x64 release an installation downloads: the
// .tar.xz, 45 % smaller but several times as slow to decode, or the
// .tar.gz. Both are unpacked while they arrive, so an installation takes
// about as long as the slower of the transfer and the decoding: the .tar.xz
// wins on links slower than about 1.8 times the rate at which this machine
// decodes xz (the .tar.gz's share of bytes), the .tar.gz on faster ones.
//
// KESTAVOR_ZEL_ARCHIVE forces one format. Otherwise the choice is made from
// what the root remembers of its last download (R/transfer-rate): the
// link's rate and how fast xz decoded here. Without that, or when the link
// was only known to be at least so fast, the .tar.xz is downloaded and its
// first megabytes timed; once they say that the .tar.gz would be done
// sooner, counting what has arrived, the .tar.xz is abandoned for it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace zel {

// The environment variable that forces an archive format.
inline constexpr const char k_archive_variable[] = "KESTAVOR_ZEL_ARCHIVE";

enum class archive_preference {
  automatic,  // unset, empty or "auto": whichever the link makes faster
  gz,         // "gz": the .tar.gz
  xz,         // "xz": the .tar.xz whenever the release has it
};

// Reads KESTAVOR_ZEL_ARCHIVE afresh into *out. False for any other value,
// with "Invalid KESTAVOR_ZEL_ARCHIVE: %s" recorded (the value cut to 200
// bytes).
bool read_archive_preference(archive_preference *out);

// The .tar.gz's size over the .tar.xz's: 1.82 for v20.11.1, about the same
// for the releases around it.
inline constexpr double k_gz_per_xz = 1.82;

// The rate at which this machine decodes xz, in compressed bytes per second
// of processor time, when the root has never measured it: what liblzma
// does on the machine the figures in docs/performance.md come from.
inline constexpr double k_default_xz_rate = 23e6;

// The least of a .tar.xz that an installation decodes before it records how
// fast xz decoded: less is no fair sample of a release.
inline constexpr uint64_t k_xz_rate_sample = 4u << 20;

// What a root remembers of its last archive download, in R/transfer-rate.
struct transfer_record {
  double link_rate = 0;  // bytes per second; 0: not known
  bool link_exact = false;  // false: the link was at least that fast (the download waited for the unpacking)
  double xz_rate = 0;    // compressed xz bytes decoded per second of processor time; 0: not known
};

// The record's text, and back: "link <bytes/s> exact|at-least" and
// "xz <bytes/s>", a line each, either left out when not known. A text that
// is not such a record reads as no knowledge.
std::string format_transfer_record(const transfer_record &record);
transfer_record parse_transfer_record(std::string_view text);

// The root's record (the storage root in use); no knowledge when the file
// is missing, not a regular file, too long or not a record.
transfer_record read_transfer_record();
// Replaces the root's record; a failure leaves it as it was or missing,
// which costs the next installation nothing but a probe.
void write_transfer_record(const transfer_record &record);

// What the stream of a probing unpacking holds until the probe has decided,
// so that a decoder slower than the link does not hold the download back
// while it is timed: the probe's window ends at 5 MiB. It is given back
// before the decoder's dictionary fills.
inline constexpr std::size_t k_probe_stream_capacity = 6u << 20;

// How an installation goes about its download.
enum class format_plan {
  xz,     // the .tar.xz
  gz,     // the .tar.gz
  probe,  // the .tar.xz, abandoned for the .tar.gz when its first megabytes say so
};

format_plan plan_format(archive_preference preference, const transfer_record &record);

// Watches an archive's body as it arrives, on the calling thread: the rate
// of the last response's body, for the record, and, while probing a
// .tar.xz, whether the .tar.gz would be done sooner.
class transfer_watch {
 public:
  // probing: the .tar.xz may be abandoned; xz_rate: the decoding's rate to
  // reckon with (0: the default); replayed: the first response and its
  // body are a kept part's, read from the disk, and are not timed.
  transfer_watch(bool probing, double xz_rate, bool replayed = false);

  // The final response's status and announced length, before its body.
  void on_response(long status, long long length);
  void on_body(std::size_t len);

  // The probe has found the .tar.gz faster: the transfer is to end.
  bool abandon() const { return abandon_; }
  // The probe has decided to stay with the .tar.xz (or there is none):
  // true once, at the block where it decided.
  bool settle();

  // The link's rate over the last response's body (false when too little
  // arrived to tell), exact unless push waits of waited seconds held the
  // download back for a tenth of its time or more.
  bool link_rate(double waited, double *rate, bool *exact) const;

 private:
  using clock = std::chrono::steady_clock;
  void decide(clock::time_point now, bool last);

  double xz_rate_;
  bool abandon_ = false;
  bool settled_ = false;   // no probe left to run
  bool skipping_ = false;  // the response being received is a kept part's replay
  bool announced_ = false;  // settle() has said so
  long long length_ = -1;  // the body's announced length
  uint64_t received_ = 0;  // of the last response's body
  uint64_t at_from_ = 0;   // received when the probe's window opened
  clock::time_point first_, from_, last_;
};

}  // namespace zel
