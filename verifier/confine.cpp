// Resource limits and a seccomp filter, written as a small BPF program: the
// helper needs no library for them.
#include "confine.hpp"

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <vector>

#include "protocol.hpp"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// Set for sanitizer builds, whose runtime reserves far more address space than the 1 GiB limits
// below would allow.
#define ZEL_VERIFIER_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define ZEL_VERIFIER_SANITIZED 1
#endif
#endif

namespace zel::verifier {

namespace {

// Soft and hard limit are set alike, so the process cannot raise the value again without
// CAP_SYS_RESOURCE.
bool set_limit(int resource, rlim_t value) {
  const rlimit limit{value, value};
  return setrlimit(resource, &limit) == 0;
}

}  // namespace

// Must run before install_filter: an unprivileged process may install a filter only once
// PR_SET_NO_NEW_PRIVS is set, and the filter then refuses the close_range and prctl calls made
// here. A false return can leave part of the limits applied.
bool lower_privileges() {
  if (syscall(SYS_close_range, k_channel_fd + 1, ~0U, 0) != 0) {
    for (int fd = k_channel_fd + 1; fd < 1024; ++fd) close(fd);
  }
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return false;
  bool ok = set_limit(RLIMIT_NOFILE, 8) && set_limit(RLIMIT_CPU, 8) && set_limit(RLIMIT_CORE, 0) &&
            set_limit(RLIMIT_FSIZE, 0) && set_limit(RLIMIT_MEMLOCK, 0);
#ifndef ZEL_VERIFIER_SANITIZED
  ok = ok && set_limit(RLIMIT_AS, rlim_t{1} << 30) && set_limit(RLIMIT_DATA, rlim_t{1} << 30);
#endif
  return ok;
}

bool install_filter() {
  // No call that opens a file by name, makes a socket or starts a program is listed, so these fail
  // with EPERM.
  static constexpr long k_allowed[] = {
      SYS_read, SYS_write, SYS_readv, SYS_writev, SYS_pread64, SYS_close, SYS_fstat, SYS_newfstatat, SYS_lseek,
      SYS_mmap, SYS_munmap, SYS_mremap, SYS_mprotect, SYS_brk, SYS_madvise, SYS_futex, SYS_getrandom,
      SYS_rt_sigprocmask, SYS_rt_sigaction, SYS_rt_sigreturn, SYS_sigaltstack, SYS_clock_gettime,
      SYS_clock_getres, SYS_gettimeofday, SYS_time, SYS_getpid, SYS_gettid, SYS_tgkill, SYS_sched_yield,
      SYS_sched_getaffinity, SYS_getrlimit, SYS_prlimit64, SYS_exit, SYS_exit_group,
#ifdef ZEL_VERIFIER_SANITIZED
      // The sanitizers' runtime tells readable memory by writing it into a
      // pipe of its own.
      SYS_pipe, SYS_pipe2,
#endif
  };
  constexpr std::size_t n = std::size(k_allowed);
  std::vector<sock_filter> program;
  // A call through another table (i386, x32) ends the process.
  program.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)));
  // Call numbers differ between architectures, so this is checked before the number is loaded. A
  // match skips 1 instruction, the kill.
  program.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0));
  program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS));
  program.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)));
  program.push_back(BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, 0x40000000, 0, 1));  // x32
  program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS));
  // Each allowed number jumps to the ALLOW at the end.
  for (std::size_t i = 0; i < n; ++i) {
    // Jumps count from the next instruction. With 34 entries, the first skips 34 (33 comparisons
    // and the EPERM return) and the last skips 1. The offset is 8 bits wide, so the list can hold
    // at most 255.
    program.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<__u32>(k_allowed[i]),
                               static_cast<__u8>(n - i), 0));
  }
  program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EPERM & SECCOMP_RET_DATA)));
  program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  // The kernel copies the program during the call, so the vector may go away afterwards.
  const sock_fprog fprog{static_cast<unsigned short>(program.size()), program.data()};
  return prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &fprog, 0, 0) == 0;
}

}  // namespace zel::verifier
