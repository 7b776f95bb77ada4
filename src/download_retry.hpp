// The retry policy that every request of the library runs under: which
// failures are worth another attempt, how many attempts there are, and how
// long to wait before each.
#pragma once

#include <cstddef>
#include <curl/curl.h>

namespace zel {

// What one failed attempt was, for the policy.
enum class failure_kind {
  permanent,  // asking again cannot help: other 4xx statuses, certificates, local errors
  transient,  // the network or the server may do better next time
  unreached,  // no connection was made at all: refused, unreachable, no name
};

// Whether a final status is one that an overloaded or restarting server
// answers for a while: 408, 429, 500, 502, 503 and 504.
bool transient_status(long status);

// The kind of a transfer that libcurl ended with code; connected tells
// whether a connection had been made (a stall before it is a connection
// time-out, no stalled transfer).
failure_kind classify_transfer(CURLcode code, bool connected);

// Whether code is a failure to trust the server's certificate (or to read
// the certificates it is checked against).
bool certificate_failure(CURLcode code);

// The seconds of a Retry-After value in its delta-seconds form (digits
// only, white space around them allowed); -1 for anything else, the
// HTTP-date form included. Values beyond a day count as a day.
long parse_retry_after(const char *value, std::size_t len);

// The attempts of one request. Each failed attempt is shown to next(),
// which says whether another is made and how long to wait before it.
class retry_policy {
 public:
  static constexpr int k_max_attempts = 4;
  // A Retry-After up to this many seconds replaces the wait; a longer one
  // ends the retries.
  static constexpr long k_max_retry_after_s = 10;

  // The full policy: up to k_max_attempts attempts, after the waits of
  // retry_wait or a Retry-After of up to k_max_retry_after_s.
  retry_policy() noexcept = default;
  // brief: for a request whose caller has a stale answer at hand (the
  // cached index), which must come at once: at most two attempts, the
  // second after the first wait (about 0.25 s), and a Retry-After of more
  // than 0 seconds ends the retries.
  explicit retry_policy(bool brief) noexcept : brief_(brief) {}

  // After a failed attempt of the given kind: true when another attempt is
  // to be made, after *wait_s seconds. retry_after_s is the failed
  // response's Retry-After (-1 when it had none); immediate asks for the
  // next attempt without a wait (a range the server refused).
  bool next(failure_kind kind, long retry_after_s, bool immediate, double *wait_s);
  // Attempts made so far, the first included.
  int attempts() const { return attempts_; }

 private:
  int attempts_ = 1;
  bool connected_ = false;  // some attempt reached the server
  bool brief_ = false;
};

// The wait before the retry that follows attempt `attempt` (1 for the first
// retry): 0.25 s, 1 s, 4 s, each with random jitter of +/-25 %.
double retry_wait(int attempt);

// Waits seconds before a retry, through the test seam when one is set.
void wait_before_retry(double seconds);

}  // namespace zel
