// zel-verifier: checks one checksum list's OpenPGP signature for the
// library, in a process of its own (protocol.hpp). It lowers its privileges
// and makes its librnp context before it reads a byte of the request, and
// answers on its channel; its standard streams are /dev/null.
#include <unistd.h>

#include <cerrno>

#include "confine.hpp"
#include "openpgp.hpp"
#include "protocol.hpp"
#include "session.hpp"

namespace {

using namespace zel::verifier;

class channel_source final : public byte_source {
 public:
  ssize_t read(void *buf, std::size_t len) override {
    for (;;) {
      const ssize_t n = ::read(k_channel_fd, buf, len);
      if (n >= 0 || errno != EINTR) return n;
    }
  }
};

class channel_sink final : public answer_sink {
 public:
  bool write(std::string_view line) override {
    while (!line.empty()) {
      const ssize_t n = ::write(k_channel_fd, line.data(), line.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      line.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
};

}  // namespace

int main() {
  channel_sink out;
  if (!lower_privileges()) {
    out.write(answer_line(k_outcome_failed, {}, "cannot lower its privileges"));
    _exit(1);
  }
  // The context is made before the filter: Botan may open its random source.
  openpgp keys;
  if (!keys.open()) {
    out.write(answer_line(k_outcome_failed, {}, "no librnp context"));
    _exit(1);
  }
  if (!install_filter()) {
    out.write(answer_line(k_outcome_failed, {}, "cannot install its system-call filter"));
    _exit(1);
  }
  channel_source in;
  run_session(in, out, keys);
  // Nothing is left to release that the end of the process does not.
  _exit(0);
}
