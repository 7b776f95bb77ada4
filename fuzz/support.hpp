// Helpers shared by the fuzz targets: one scratch directory per process,
// small file helpers, and checks that stop the run on the input that broke a
// property, so libFuzzer keeps that input as a crash file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "temp_dir.hpp"

namespace zel_fuzz {

// Prints the property that does not hold, and what was seen, then aborts.
[[noreturn]] void fail(const char *property, const std::string &seen);

#define ZEL_FUZZ_CHECK(cond, seen) ((cond) ? (void)0 : ::zel_fuzz::fail(#cond, (seen)))

// A directory made once per process under $TMPDIR (or /tmp) and removed at exit.
const std::string &scratch_dir();

// Creates or replaces path with the given bytes; aborts when it cannot.
void write_bytes(const std::string &path, const uint8_t *data, std::size_t size);

// The names in dir, without "." and "..", sorted; empty when dir cannot be read.
std::vector<std::string> entries(const std::string &dir);

// The names joined by ",", for messages.
std::string joined(const std::vector<std::string> &names);

// Removes path and everything below it without following links.
using zel_test::remove_tree;

// Open descriptors of this process (entries of /proc/self/fd).
int open_fds();

// An entry that inflates without end meets a file size limit (64 MiB), which
// fails its write as a full disk would, instead of filling the disk.
void limit_file_size();

// The install targets fuzz the archive readers: an archive is checked
// against its release's checksum list only for an input whose size is a
// multiple of 32, about one in thirty. The list's server is a closed
// loopback port, so that check finds no list at once: the retry's wait
// goes to a hook that returns, never to a sleep. Called once, then for each
// input's size.
void skip_waits();
void check_sums_for(std::size_t size);

inline bool starts_with(const std::string &text, const std::string &prefix) { return text.rfind(prefix, 0) == 0; }

// The unpacking's progress as an install target sees it: every call has the
// rate 0 and a percentage up to 100 that never goes back (and, with
// strictly_rising, always goes forward).
struct progress_log {
  bool strictly_rising = false;
  double last = 0;
  int calls = 0;
  static void record(void *self, double percent, double rate);
};

// Where an install target works: the storage root R lies three levels below
// the scratch directory (scratch/o1/o2/root), so that a name or a link
// climbing out of the version directory lands somewhere the checks look.
struct install_paths {
  std::string scratch, outer, inner, root, archive, version;
};

// The paths for the archive R/downloads/<archive_name> and R/versions/v1.0.0,
// made once per process (the two levels above R are created).
const install_paths &install_layout(const char *archive_name);

// Installs version 1.0.0 into p.root with progress_cb, then checks what
// every installation must leave, whatever the archive: no descriptor more
// or less than before; nothing outside R/versions but the levels above R,
// R/downloads and the archive in it; after a success an empty last-error
// text and exactly the version's directory in R/versions, after a failure
// (-1) nothing there. The result, with the last-error text in *error.
int install_and_check(const install_paths &p, void (*progress_cb)(void *, double, double), void *user_data,
                      std::string *error);

}  // namespace zel_fuzz
