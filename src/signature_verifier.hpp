// The library's side of zel-verifier, the helper that checks signatures in
// a process of its own (verifier/protocol.hpp): finding it, starting it with
// only the descriptors and environment it needs, handing it the request
// through a socket pair and reading its answers, each wait bounded by a
// time limit.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "raii.hpp"

namespace zel {

// Where the helper is: the test seam's path, otherwise
// <the library's directory>/kestavor-zel/zel-verifier, the library's
// directory being that of the shared object holding this code (or of the
// executable that links the library's objects).
std::string verifier_path();

// One answer line, split: OUTCOME, SUBJECT and REASON (protocol.hpp).
struct verifier_answer {
  std::string outcome, subject, reason;
};

// One run of the helper. The process is killed, if it still runs, and
// reaped (waitpid on exactly its pid) by finish() or when the owner goes
// away; the verdict never depends on its exit status, so a host that
// ignores SIGCHLD or reaps every child in its own handler changes nothing.
class verifier_process {
 public:
  verifier_process() noexcept = default;
  ~verifier_process() { finish(); }
  verifier_process(const verifier_process &) = delete;
  verifier_process &operator=(const verifier_process &) = delete;

  enum class start_status { started, missing, failed };
  // Starts the helper: its standard streams /dev/null, its end of the
  // channel on descriptor 3 and nothing else open, an empty environment,
  // every signal at its default and none blocked. missing when there is no
  // helper that can be run at path; failed when it cannot be started
  // otherwise; *reason tells either way.
  start_status start(const std::string &path, std::string *reason);

  // Sends bytes within the time limit; false when the helper stopped
  // reading (its answer may still tell why), or did not read in time.
  bool send(std::string_view bytes);

  enum class answer_status { answered, no_openpgp, failed };
  // The helper's next answer within the time limit. no_openpgp when the
  // helper ended before saying anything because its libraries cannot be
  // loaded (the dynamic loader's exit status 127); failed, with *reason,
  // when it did not answer in time (then it is killed), ended without an
  // answer, or said something that is no answer.
  answer_status answer(verifier_answer *out, std::string *reason);

  // Kills the helper if it still runs and reaps it; once.
  void finish() noexcept;

  pid_t pid() const noexcept { return pid_; }

 private:
  // Waits for the helper's end until the deadline and reaps it: its exit
  // status, or -1 when it is unknown (reaped by the host, or not ended).
  int reap_by(double deadline) noexcept;

  pid_t pid_ = -1;
  bool reaped_ = true;
  unique_fd channel_;
  unique_fd pidfd_;
  std::string pending_;  // bytes of an answer not yet complete
  bool heard_ = false;   // whether the helper has said anything
};

}  // namespace zel
