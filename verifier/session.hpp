// One conversation of the helper with the library (protocol.hpp): reads the
// request section by section, each within its bound, and writes the
// answers. Apart from where the bytes come from, this is the whole helper;
// the fuzz target runs it over a buffer.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace zel::verifier {

class openpgp;

// Where the request comes from: read() gives up to len bytes, 0 at its end
// and -1 on a failure.
class byte_source {
 public:
  virtual ssize_t read(void *buf, std::size_t len) = 0;

 protected:
  ~byte_source() = default;
};

// Where the answers go; false when they cannot be delivered.
class answer_sink {
 public:
  virtual bool write(std::string_view line) = 0;

 protected:
  ~answer_sink() = default;
};

// An answer line: "zel-verdict 1 OUTCOME SUBJECT REASON\n", with "-" for an
// empty subject or reason.
std::string answer_line(const char *outcome, std::string_view subject = {}, std::string_view reason = {});

// Runs the conversation over in and out with keys, whose context is open.
void run_session(byte_source &in, answer_sink &out, openpgp &keys);

}  // namespace zel::verifier
