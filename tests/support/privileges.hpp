// Runs a piece of a test as an unprivileged user, so permission checks that
// root bypasses can be shown even when the suite runs as root.
#pragma once

#include <functional>
#include <string>

namespace zel_test {

// Runs check in a forked child and returns the text it returns. When the
// tests run as root, the child first hands tree (and everything below it) to
// the user 65534 and becomes that user. A text beginning with "SKIP" means the
// check could not be made; an exception in check comes back as its message.
// Gtest assertions inside check are not seen by the parent: report through
// the text.
std::string in_unprivileged_child(const std::string &tree, const std::function<std::string()> &check);

}  // namespace zel_test
