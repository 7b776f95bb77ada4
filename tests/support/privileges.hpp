// Runs a piece of a test as an unprivileged user, so permission checks that
// root bypasses can be shown even when the suite runs as root.
#pragma once

#include <functional>
#include <string>

namespace zel_test {

constexpr unsigned kNobody = 65534;

// Runs body in a forked child: as the user nobody when the process is root,
// as the current user otherwise. The child's result is body's return value
// (true = passed); a crash or exception counts as failure. Gtest assertions
// inside body are not seen by the parent: report through the result.
bool run_unprivileged(const std::function<bool()> &body);

// Hands path (and everything below it) to the user run_unprivileged uses.
void give_to_unprivileged(const std::string &path);

}  // namespace zel_test
