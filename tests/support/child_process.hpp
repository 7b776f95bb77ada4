// Child processes for tests that need more than one process: a pipe to
// signal between them, and a forked child that is killed and reaped should
// the test end early.
#pragma once

#include <sys/select.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <stdexcept>

namespace zel_test {

// One direction of a pipe between a test and its children.
class Pipe {
 public:
  Pipe() {
    if (pipe(fds_) != 0) throw std::runtime_error("pipe failed");
  }
  ~Pipe() {
    close(fds_[0]);
    close(fds_[1]);
  }
  Pipe(const Pipe &) = delete;
  Pipe &operator=(const Pipe &) = delete;
  void send(char c = 'x') const {
    while (write(fds_[1], &c, 1) < 0 && errno == EINTR) {
    }
  }
  // false at end of file or on a time-out of 60 s
  bool receive() const {
    fd_set set;
    FD_ZERO(&set);
    FD_SET(fds_[0], &set);
    timeval limit{60, 0};
    if (select(fds_[0] + 1, &set, nullptr, nullptr, &limit) != 1) return false;
    char c;
    return read(fds_[0], &c, 1) == 1;
  }
  int read_fd() const { return fds_[0]; }

 private:
  int fds_[2];
};

// The exit status, or -signal when the child was killed.
inline int reap(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
}

// A child process running body, whose result becomes its exit status. One
// that is still running when its owner goes away (a failed assertion) is
// killed.
class Child {
 public:
  explicit Child(const std::function<int()> &body) : pid_(fork()) {
    if (pid_ == 0) _exit(body());
  }
  ~Child() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      reap(pid_);
    }
  }
  Child(Child &&other) noexcept : pid_(other.pid_) { other.pid_ = -1; }
  Child(const Child &) = delete;
  Child &operator=(const Child &) = delete;

  pid_t pid() const { return pid_; }
  int wait() {
    const int status = reap(pid_);
    pid_ = -1;
    return status;
  }
  int kill() {
    ::kill(pid_, SIGKILL);
    return wait();
  }
  // The exit status once the child ends within seconds; otherwise it is
  // killed and the result is k_timed_out.
  static constexpr int k_timed_out = -1000;
  int wait_within(int seconds) {
    for (int waited_ms = 0; waited_ms < seconds * 1000; waited_ms += 10) {
      int status = 0;
      const pid_t done = waitpid(pid_, &status, WNOHANG);
      if (done == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
      }
      usleep(10000);
    }
    kill();
    return k_timed_out;
  }

 private:
  pid_t pid_;
};

}  // namespace zel_test
