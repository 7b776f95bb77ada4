// What the helper gives up before it reads its request.
#pragma once

namespace zel::verifier {

// Closes every descriptor above the channel, sets no-new-privileges and the
// resource limits: address space and data 1 GiB (left as they are in a
// sanitizer build, whose shadow memory needs more), 8 open files, 8 s of
// processor time, no core dumps, no file written. False when one cannot be
// set.
bool lower_privileges();

// Installs the system-call filter: an allow-list of what reading a pipe,
// librnp's parsing and Botan's arithmetic need (memory, futexes, random
// bytes, clocks, signals to itself, exit); every other call fails with
// EPERM, a call from another architecture's table ends the process. Opening
// files, sockets, starting programs or processes and ptrace are all left
// out. False when it cannot be installed.
bool install_filter();

}  // namespace zel::verifier
