// Threads that the library starts inside a call, for its own work.
#pragma once

#include <pthread.h>
#include <signal.h>
#include <thread>
#include <utility>

namespace zel {

// Starts body on thread with every signal blocked in it (signals meant for
// the caller's process are left to the caller's threads), restoring the
// caller's mask either way. False, with thread left empty, when no thread
// can be started.
template <class Body>
bool start_masked_thread(std::thread &thread, Body &&body) {
  sigset_t all, old;
  sigfillset(&all);
  const bool masked = pthread_sigmask(SIG_SETMASK, &all, &old) == 0;
  bool started = false;
  try {
    thread = std::thread(std::forward<Body>(body));
    started = true;
  } catch (...) {
    // No thread (std::system_error) or no memory for one.
  }
  if (masked) pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return started;
}

}  // namespace zel
