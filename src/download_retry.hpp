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

// The attempts of one request across the mirrors it may go to (1 or more):
// each mirror but the last is left at once when it cannot be reached or
// answers 404, and after one retry (the brief policy) on a transient
// failure; the last one runs under retry_policy (brief as given).
class mirror_attempts {
 public:
  enum class step { retry, next_mirror, stop };

  mirror_attempts(std::size_t mirrors, bool brief) noexcept
      : mirrors_(mirrors), brief_(brief), policy_(brief || mirrors > 1) {}

  // After a failed attempt of the given kind, with the final status (0
  // without one): retry (after *wait_s seconds) on the same mirror, go on
  // to the next one at once, or stop. The other arguments are
  // retry_policy::next's.
  step next(failure_kind kind, long status, long retry_after_s, bool immediate, double *wait_s) {
    *wait_s = 0;
    const bool more = mirror_ + 1 < mirrors_;
    if (more && (kind == failure_kind::unreached || status == 404)) return advance();
    if (policy_.next(kind, retry_after_s, immediate, wait_s)) return step::retry;
    return more && kind == failure_kind::transient ? advance() : step::stop;
  }
  // The mirror being asked, from 0.
  std::size_t mirror() const { return mirror_; }
  // Attempts made on the current mirror, the first included.
  int attempts() const { return policy_.attempts(); }

 private:
  step advance() {
    ++mirror_;
    policy_ = retry_policy(brief_ || mirror_ + 1 < mirrors_);
    return step::next_mirror;
  }

  std::size_t mirrors_;
  bool brief_;
  std::size_t mirror_ = 0;
  retry_policy policy_;
};

// The wait before the retry that follows attempt `attempt` (1 for the first
// retry): 0.25 s, 1 s, 4 s, each with random jitter of +/-25 %.
double retry_wait(int attempt);

// Waits seconds before a retry, through the test seam when one is set.
void wait_before_retry(double seconds);

}  // namespace zel
