// The library carries a C++ runtime of its own, hidden inside it; a C++
// caller has another. An exception that a caller's progress callback throws
// is counted as in flight by the caller's runtime and caught by the
// library's, which takes it off a count that never had it. This puts both
// counts back, so that std::uncaught_exceptions() tells each side the truth.
#pragma once

namespace zel {

// Notes the library runtime's count of exceptions in flight on this thread;
// on destruction, every exception caught meanwhile that this runtime had
// not counted is given back to it and taken off the process's C++ runtime,
// which threw it. Does nothing when the library and the process share one
// runtime, or when the process's cannot be found.
class foreign_catch_balance {
 public:
  foreign_catch_balance() noexcept;
  ~foreign_catch_balance();
  foreign_catch_balance(const foreign_catch_balance &) = delete;
  foreign_catch_balance &operator=(const foreign_catch_balance &) = delete;

 private:
  unsigned int before_;
};

}  // namespace zel
