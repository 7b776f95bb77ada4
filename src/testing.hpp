// Internal seams through which the unit tests point the library at their own
// loopback servers. Nothing here is exported from the shared library.
#pragma once

#include <sys/types.h>

#include <ctime>

namespace zel {
struct transfer_limits;
}  // namespace zel

namespace zel::testing {

// Replaces the release server's base URL compiled into the library; null
// restores it. The text is copied.
void set_release_base_url(const char *url);

// Replaces the release platform compiled into the library ("win-x64" or
// "linux-x64"); null restores it. The text is copied.
void set_release_platform(const char *platform);

// Replaces the bounds every download runs under (k_transfer_limits in
// download.hpp), so that a test sees a stalled server fail within a second;
// null restores the library's own values. The values are copied.
void set_transfer_limits(const transfer_limits *limits);

// Makes downloads trust the certificates in the PEM file pem_path in place of
// the system's store, so that a test can serve HTTPS with a certificate of its
// own; null restores the system's store. Verification itself stays on. The
// path is copied.
void set_trusted_certificates(const char *pem_path);

// Forgets the certificates read from NODE_EXTRA_CA_CERTS, which a process
// reads once, so that the next request over TLS reads the file again as a
// new process would.
void forget_extra_certificates();

// Hands every wait before a retry of a request, in seconds, to hook with
// context in place of sleeping through it, so that a test sees the waits
// without spending them; null restores the real waits.
void set_retry_wait(void (*hook)(void *context, double seconds), void *context);

// Makes setting an extended attribute fail with ENOTSUP, as on a file
// system without them; false restores them.
void set_extended_attributes_unsupported(bool unsupported);

// Turns the checking of archives against their release's checksum list off
// (false) or back on, so that a benchmark can measure what it costs.
void set_verification(bool enabled);

// Counts the armored public key given (copied; null removes it) among the
// built-in keys, so that a benchmark can sign a checksum list with a key of
// its own and have it checked the way a release's is.
void set_extra_built_in_key(const char *armored);

// Runs the signature helper at path (copied; null restores the one beside
// the library), so that a test can hand the library a helper that hangs or
// is missing.
void set_verifier_path(const char *path);

// Replaces the time limit of each wait on the signature helper, in seconds;
// 0 restores the library's own.
void set_verifier_time_limit(double seconds);

// The process ID of the signature helper started last, -1 before any.
pid_t last_verifier_pid();

// Turns off (false) or back on everything the library does to make its work
// durable (syncs of files, file systems and directories before and after the
// renames that publish it), so that a benchmark can measure what it costs.
void set_durability(bool enabled);

// Calls hook(context) after every entry that a tree's removal takes away
// (remove_dir_recursive), so that a test can stop a removal midway; null
// turns it off.
void set_removal_hook(void (*hook)(void *context), void *context);
// Turns off (false) or back on the unpacking of a fresh tar download while
// it arrives: off, it is unpacked from its file once it is complete, so that
// a test or benchmark can compare the two.
void set_streaming(bool enabled);

// Replaces the clock by which kept parts of downloads age (download_part.hpp)
// with the time given; 0 restores the real clock.
void set_part_clock(std::time_t now);

// Makes this process take id (copied; null restores the kernel's) for the
// boot id it runs under, so that a test can have work appear to be left
// from before a restart.
void set_boot_id(const char *id);

// The bytes of headers and body that the last transfer received.
long long last_transfer_received();

// The bytes of file data that unpackings in this process have written, in
// all, so that a test can tell what an installation wrote under the root.
unsigned long long unpacked_bytes();

// How many unpackings of an arriving archive have been held back until its
// digest was known, in all, for staging more than the bytes received allow.
unsigned held_unpackings();

// Times a probing .tar.xz download between from_bytes and to_bytes of its
// body (at most 6 MiB), and has the probe reckon with xz_rate as this
// machine's xz decoding rate, whatever the root has on record, so that a
// test can make a probe decide either way on any link: a rate of 1 makes
// the .tar.gz sooner on every link, 1e15 the .tar.xz. 0 restores each
// default.
void set_format_probe(unsigned long long from_bytes, unsigned long long to_bytes, double xz_rate);

}  // namespace zel::testing
