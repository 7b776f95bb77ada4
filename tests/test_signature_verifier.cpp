// The signature helper as a process: what it is started with (descriptors,
// environment, signals, privileges, limits), the bounds it reads its request
// within, and what the library makes of a helper that hangs, is missing,
// cannot load its libraries or says something that is no answer. The
// helper's OpenPGP verdicts are test_signature's.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>

#include "fd_count.hpp"
#include "protocol.hpp"
#include "scoped_env.hpp"
#include "signature_verifier.hpp"
#include "temp_dir.hpp"
#include "testing.hpp"

namespace {

namespace fs = std::filesystem;
using zel::verifier_process;
using zel_test::read_file;
using zel_test::write_file;

const std::string k_request = std::string(zel::verifier::k_request_header) + "\n";

// The fields of /proc/PID/status, by name.
std::map<std::string, std::string> process_status(pid_t pid) {
  std::map<std::string, std::string> fields;
  std::istringstream in(read_file("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(in, line);) {
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::size_t value = line.find_first_not_of(" \t", colon + 1);
    fields[line.substr(0, colon)] = value == std::string::npos ? "" : line.substr(value);
  }
  return fields;
}

// The soft limit that /proc/PID/limits gives for the resource named.
std::string soft_limit(pid_t pid, const std::string &name) {
  std::istringstream in(read_file("/proc/" + std::to_string(pid) + "/limits"));
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(name, 0) == 0) {
      std::istringstream fields(line.substr(name.size()));
      std::string soft;
      fields >> soft;
      return soft;
    }
  }
  return "";
}

bool reaped(pid_t pid) {
  errno = 0;
  return waitpid(pid, nullptr, WNOHANG) == -1 && errno == ECHILD && !fs::exists("/proc/" + std::to_string(pid));
}

class VerifierProcessTest : public ::testing::Test {
 protected:
  void TearDown() override {
    zel::testing::set_verifier_path(nullptr);
    zel::testing::set_verifier_time_limit(0);
  }
  // A stand-in helper: a shell script.
  std::string script(const std::string &body) {
    const std::string path = tmp_ / "helper";
    write_file(path, "#!/bin/sh\n" + body + "\n");
    chmod(path.c_str(), 0755);
    return path;
  }
  zel_test::TempDir tmp_;
};

// Started while the host ignores SIGPIPE and blocks SIGUSR1, and holds a
// descriptor without close-on-exec: the helper has the channel and
// /dev/null alone, an empty environment, every signal at its default and
// none blocked, and has lowered its privileges and set its limits before it
// answers anything.
TEST_F(VerifierProcessTest, TheHelperRunsWithItsOwnDescriptorsEnvironmentSignalsAndLimits) {
  ASSERT_TRUE(fs::exists(zel::verifier_path())) << zel::verifier_path();
  struct sigaction ignore{}, old_pipe{};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ignore, &old_pipe);
  sigset_t usr1, old_mask;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &usr1, &old_mask);
  const int inheritable = dup(0);  // no close-on-exec
  std::optional<zel_test::ScopedEnv> preload(std::in_place, "LD_PRELOAD", "");

  verifier_process p;
  std::string reason;
  ASSERT_EQ(p.start(zel::verifier_path(), &reason), verifier_process::start_status::started) << reason;
  sigaction(SIGPIPE, &old_pipe, nullptr);
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  close(inheritable);
  preload.reset();
  ASSERT_TRUE(p.send(k_request + "keys-end\n"));
  zel::verifier_answer a;
  ASSERT_EQ(p.answer(&a, &reason), verifier_process::answer_status::answered) << reason;
  EXPECT_EQ(a.outcome, zel::verifier::k_outcome_keys_ok);

  // Now it waits for the signature.
  const pid_t pid = p.pid();
  const std::string proc = "/proc/" + std::to_string(pid);
  std::map<int, std::string> fds;
  for (const auto &e : fs::directory_iterator(proc + "/fd")) {
    fds[std::stoi(e.path().filename())] = fs::read_symlink(e.path()).string();
  }
  // Besides what it was handed, only the random source that its librnp
  // context opened itself.
  for (int fd : {0, 1, 2}) EXPECT_EQ(fds[fd], "/dev/null") << fd;
  EXPECT_EQ(fds[3].rfind("socket:", 0), 0u) << fds[3];
  for (const auto &[fd, what] : fds) {
    if (fd > 3) {
      EXPECT_EQ(what, "/dev/urandom") << fd;
    }
  }
  EXPECT_LE(fds.size(), 5u) << ::testing::PrintToString(fds);
  EXPECT_EQ(read_file(proc + "/environ"), "");

  std::map<std::string, std::string> status = process_status(pid);
  EXPECT_EQ(status["NoNewPrivs"], "1");
  EXPECT_EQ(status["Seccomp"], "2");  // a filter
  // The masks of /proc are hexadecimal, signal N at bit N - 1.
  const unsigned long long ignored = std::stoull(status["SigIgn"], nullptr, 16);
  const unsigned long long blocked = std::stoull(status["SigBlk"], nullptr, 16);
  EXPECT_EQ(ignored & (1ull << (SIGPIPE - 1)), 0u);
  EXPECT_EQ(blocked, 0u);
  EXPECT_EQ(soft_limit(pid, "Max open files"), "8");
  EXPECT_EQ(soft_limit(pid, "Max cpu time"), "8");
  EXPECT_EQ(soft_limit(pid, "Max core file size"), "0");
  EXPECT_EQ(soft_limit(pid, "Max file size"), "0");
  EXPECT_EQ(soft_limit(pid, "Max locked memory"), "0");
#if !defined(__SANITIZE_ADDRESS__)
  EXPECT_EQ(soft_limit(pid, "Max address space"), std::to_string(1 << 30));
  EXPECT_EQ(soft_limit(pid, "Max data size"), std::to_string(1 << 30));
#endif
  p.finish();
  EXPECT_TRUE(reaped(pid));
}

// Every length is checked against its bound before a byte of the section
// is read: a request that claims more is refused at once, its bytes never
// sent; so is one that breaks the format.
TEST_F(VerifierProcessTest, ARequestOverABoundOrOutOfFormatIsRefusedBeforeItsBytes) {
  const std::string keys_end = "keys-end\n";
  const std::string list = "list 3\nabc";
  const struct {
    const char *what;
    std::string request;
    const char *reason;
  } rows[] = {
      {"a keyring over 16 MiB", k_request + "keyring 16777217\n", zel::verifier::k_reason_over_limit},
      {"a length of 1 TB", k_request + "keyring 1000000000000\n", zel::verifier::k_reason_bad_request},
      {"a list over 1 MiB", k_request + keys_end + "list 1048577\n", zel::verifier::k_reason_over_limit},
      {"a signature over 64 KiB", k_request + keys_end + list + "signature detached 65537\n",
       zel::verifier::k_reason_over_limit},
      {"a built-in key over 1 MiB", k_request + keys_end + "builtin 1048577 0123456789ABCDEF\n",
       zel::verifier::k_reason_over_limit},
      {"another version", "zel-verifier-request 2\nkeys-end\n", zel::verifier::k_reason_bad_request},
      {"a header line of 1 MiB", k_request + std::string(1 << 20, 'k'), zel::verifier::k_reason_bad_request},
      {"a signed length", k_request + "keyring +3\nabc", zel::verifier::k_reason_bad_request},
      {"a key ID in lower case", k_request + keys_end + "builtin 1 0123456789abcdef\nx",
       zel::verifier::k_reason_bad_request},
      {"an unknown kind of signature", k_request + keys_end + list + "signature inline 1\nx",
       zel::verifier::k_reason_bad_request},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.what);
    verifier_process p;
    std::string reason;
    ASSERT_EQ(p.start(zel::verifier_path(), &reason), verifier_process::start_status::started) << reason;
    p.send(row.request);
    zel::verifier_answer a;
    if (row.request.rfind(k_request + keys_end, 0) == 0) {
      ASSERT_EQ(p.answer(&a, &reason), verifier_process::answer_status::answered) << reason;
      EXPECT_EQ(a.outcome, zel::verifier::k_outcome_keys_ok);
    }
    ASSERT_EQ(p.answer(&a, &reason), verifier_process::answer_status::answered) << reason;
    EXPECT_EQ(a.outcome, zel::verifier::k_outcome_failed);
    EXPECT_EQ(a.reason, row.reason);
  }
}

// Sections that together pass the whole request's bound: the helper takes
// what it may, then refuses the next without reading it while the library
// is still sending. Neither side blocks the other.
TEST_F(VerifierProcessTest, SectionsOverTheWholeRequestsBoundAreRefusedWhileTheyArrive) {
  verifier_process p;
  std::string reason;
  ASSERT_EQ(p.start(zel::verifier_path(), &reason), verifier_process::start_status::started) << reason;
  std::string request = k_request + "keys-end\n";
  const std::string key = "builtin 1048576 0123456789ABCDEF\n" + std::string(1 << 20, 'k');
  for (std::size_t total = 0; total <= zel::verifier::k_request_limit; total += 1 << 20) request += key;
  p.send(request);
  zel::verifier_answer a;
  ASSERT_EQ(p.answer(&a, &reason), verifier_process::answer_status::answered) << reason;
  EXPECT_EQ(a.outcome, zel::verifier::k_outcome_keys_ok);
  ASSERT_EQ(p.answer(&a, &reason), verifier_process::answer_status::answered) << reason;
  EXPECT_EQ(a.outcome, zel::verifier::k_outcome_failed);
  EXPECT_EQ(a.reason, zel::verifier::k_reason_over_limit);
}

// A helper that never answers is killed when the time limit passes and
// reaped; nothing of it stays open in the host.
TEST_F(VerifierProcessTest, AHelperThatHangsIsKilledAtTheTimeLimitAndReaped) {
  zel::testing::set_verifier_time_limit(0.2);
  const std::string hang = script("exec /bin/sleep 1000");
  pid_t pid = -1;
  EXPECT_TRUE(zel_test::leaves_no_fd([&] {
    verifier_process p;
    std::string reason;
    ASSERT_EQ(p.start(hang, &reason), verifier_process::start_status::started) << reason;
    pid = p.pid();
    EXPECT_TRUE(p.send(k_request + "keys-end\n"));
    zel::verifier_answer a;
    EXPECT_EQ(p.answer(&a, &reason), verifier_process::answer_status::failed);
    EXPECT_EQ(reason, "the verifier timed out");
    EXPECT_TRUE(reaped(pid));
  }));
  // One that stops reading is not waited for past the limit either.
  verifier_process p;
  std::string reason;
  ASSERT_EQ(p.start(hang, &reason), verifier_process::start_status::started) << reason;
  EXPECT_FALSE(p.send(std::string(64 << 20, 'x')));
  p.finish();
  EXPECT_TRUE(reaped(p.pid()));
}

// What the library makes of helpers that cannot be had or answer nothing
// usable.
TEST_F(VerifierProcessTest, AMissingHelperOrOneWithoutAnswerIsToldApart) {
  verifier_process p;
  std::string reason;
  EXPECT_EQ(p.start(tmp_ / "absent", &reason), verifier_process::start_status::missing);
  EXPECT_EQ(reason, "no verifier at " + (tmp_ / "absent"));
  write_file(tmp_ / "plain", "not a program");
  EXPECT_EQ(p.start(tmp_ / "plain", &reason), verifier_process::start_status::missing);

  const struct {
    const char *what;
    std::string body;
    verifier_process::answer_status status;
    std::string reason;
  } rows[] = {
      // The dynamic loader's status when a library the helper links is missing.
      {"libraries not loaded", "exit 127", verifier_process::answer_status::no_openpgp, ""},
      {"ends with another status", "exit 3", verifier_process::answer_status::failed,
       "the verifier ended without a verdict"},
      {"says something, then exits 127", "printf 'zel-verdict 1 good' >&3; exit 127",
       verifier_process::answer_status::failed, "the verifier ended without a verdict"},
      {"an answer of another version", "printf 'zel-verdict 2 good - -\\n' >&3; exec /bin/sleep 1000",
       verifier_process::answer_status::failed, "the verifier's answer could not be read"},
      {"an answer without its fields", "printf 'zel-verdict 1 good\\n' >&3; exec /bin/sleep 1000",
       verifier_process::answer_status::failed, "the verifier's answer could not be read"},
      {"a control character", "printf 'zel-verdict 1 good \\033 -\\n' >&3; exec /bin/sleep 1000",
       verifier_process::answer_status::failed, "the verifier's answer could not be read"},
      {"an endless line", "while :; do printf 'zel-verdict 1 good ' >&3 || exit; done",
       verifier_process::answer_status::failed, "the verifier's answer could not be read"},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.what);
    ASSERT_EQ(p.start(script(row.body), &reason), verifier_process::start_status::started) << reason;
    const pid_t pid = p.pid();
    zel::verifier_answer a;
    reason.clear();
    EXPECT_EQ(p.answer(&a, &reason), row.status);
    EXPECT_EQ(reason, row.reason);
    p.finish();
    EXPECT_TRUE(reaped(pid));
  }
}

}  // namespace
