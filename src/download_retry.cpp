// The retry policy of the HTTP layer: classification of failures, the
// attempts, the waits with their jitter, and Retry-After.
#include "download_retry.hpp"

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <ctime>
#include <unistd.h>

#include "testing.hpp"

namespace zel {

namespace {

// Set only by the tests' seam: a function that is handed each wait in
// place of sleeping through it.
void (*s_wait_hook)(void *, double) = nullptr;
void *s_wait_context = nullptr;

// A small generator for the jitter, seeded from the clock and the process:
// the waits of processes that retry against the same server at once drift
// apart.
std::uint64_t next_random() {
  static std::uint64_t state = 0;
  if (state == 0) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    state = (static_cast<std::uint64_t>(now.tv_nsec) << 20) ^ static_cast<std::uint64_t>(now.tv_sec) ^
            (static_cast<std::uint64_t>(getpid()) << 40) ^ 0x9e3779b97f4a7c15ull;
  }
  // xorshift64*
  state ^= state >> 12;
  state ^= state << 25;
  state ^= state >> 27;
  return state * 0x2545f4914f6cdd1dull;
}

}  // namespace

bool transient_status(long status) {
  switch (status) {
    case 408:
    case 429:
    case 500:
    case 502:
    case 503:
    case 504:
      return true;
    default:
      return false;
  }
}

failure_kind classify_transfer(CURLcode code, bool connected) {
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
      return failure_kind::unreached;
    case CURLE_OPERATION_TIMEDOUT:
      return connected ? failure_kind::transient : failure_kind::unreached;
    case CURLE_RECV_ERROR:      // a reset
    case CURLE_SEND_ERROR:
    case CURLE_PARTIAL_FILE:    // a body shorter than its Content-Length
    case CURLE_GOT_NOTHING:     // closed before any answer
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_SSL_CONNECT_ERROR:  // a handshake cut off; certificates fail otherwise
      return failure_kind::transient;
    default:
      return failure_kind::permanent;
  }
}

bool certificate_failure(CURLcode code) {
  return code == CURLE_PEER_FAILED_VERIFICATION || code == CURLE_SSL_CACERT_BADFILE ||
         code == CURLE_SSL_ISSUER_ERROR || code == CURLE_SSL_CERTPROBLEM;
}

long parse_retry_after(const char *value, std::size_t len) {
  std::size_t i = 0;
  while (i < len && std::isspace(static_cast<unsigned char>(value[i]))) ++i;
  while (len > i && std::isspace(static_cast<unsigned char>(value[len - 1]))) --len;
  if (i == len) return -1;
  long seconds = 0;
  for (; i < len; ++i) {
    if (value[i] < '0' || value[i] > '9') return -1;
    if (seconds < 86400) seconds = seconds * 10 + (value[i] - '0');
  }
  return seconds < 86400 ? seconds : 86400;
}

double retry_wait(int attempt) {
  static constexpr double k_base_s[] = {0.25, 1.0, 4.0};
  const double base = k_base_s[attempt < 1 ? 0 : attempt > 3 ? 2 : attempt - 1];
  // A uniform factor in [0.75, 1.25].
  const double unit = static_cast<double>(next_random() >> 11) * 0x1p-53;
  return base * (0.75 + 0.5 * unit);
}

bool retry_policy::next(failure_kind kind, long retry_after_s, bool immediate, double *wait_s) {
  *wait_s = 0;
  if (kind == failure_kind::permanent || attempts_ >= (brief_ ? 2 : k_max_attempts)) return false;
  if (kind == failure_kind::unreached) {
    // Offline, the answer must come at once: a server that was never
    // reached gets one more try, and only as the second attempt.
    if (!connected_ && attempts_ >= 2) return false;
  } else {
    connected_ = true;
  }
  if (retry_after_s > (brief_ ? 0 : k_max_retry_after_s)) return false;
  if (!immediate) *wait_s = retry_after_s >= 0 ? static_cast<double>(retry_after_s) : retry_wait(attempts_);
  ++attempts_;
  return true;
}

void wait_before_retry(double seconds) {
  if (s_wait_hook) {
    s_wait_hook(s_wait_context, seconds);
    return;
  }
  if (seconds <= 0) return;
  struct timespec left;
  left.tv_sec = static_cast<time_t>(seconds);
  left.tv_nsec = static_cast<long>((seconds - static_cast<double>(left.tv_sec)) * 1e9);
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

void testing::set_retry_wait(void (*hook)(void *context, double seconds), void *context) {
  s_wait_hook = hook;
  s_wait_context = hook ? context : nullptr;
}

}  // namespace zel
