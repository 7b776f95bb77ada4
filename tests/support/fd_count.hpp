// Counts the process's open file descriptors, so a test can show that an
// entry point closes everything it opened, on its failure paths too.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>

namespace zel_test {

// The open descriptors of this process (the entries of /proc/self/fd), each
// with what it refers to (a path, "socket:[...]", "pipe:[...]").
std::map<int, std::string> open_fds();

// The number of open descriptors.
int open_fd_count();

// Runs body and succeeds when no descriptor is open afterwards that was not
// open before; otherwise names the new ones. A descriptor that another
// thread of the test holds for a moment (the loopback server's side of a
// connection the library has just closed) is waited for, up to a few seconds.
::testing::AssertionResult leaves_no_fd(const std::function<void()> &body);

}  // namespace zel_test
