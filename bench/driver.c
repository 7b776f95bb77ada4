/*
 * zel-bench-driver: one entry point per process, for whole-process timings.
 * It links the shipped library; run it with LD_LIBRARY_PATH naming the
 * loopback copy's directory to talk to the local test server instead.
 *
 *   zel-bench-driver [--rss] install ROOT VERSION   install VERSION into storage root ROOT
 *   zel-bench-driver [--rss] phases ROOT VERSION    the same, timing its download and unpacking
 *   zel-bench-driver [--rss] ls-remote ROOT [lts]   print the remote listing
 *   zel-bench-driver [--rss] load                   only load the library
 *
 * Built as zel-bench-driver-seams (linked with the library's objects), it
 * also takes --no-durability before the command: the library's syncs are
 * turned off through its internal seam.
 *
 * With --rss the peak resident memory of the process, in KiB, goes to stderr
 * as "maxrss_kib N" (getrusage) and "hwm_kib N" (VmHWM) before it exits. phases prints "phase download_ms D
 * unpack_ms U": the time until the download's last report (starting the
 * transfer included) and from there to the end of the call (opening and
 * unpacking the archive).
 */
#define _POSIX_C_SOURCE 200809L
#include <stdio.h>
#include <string.h>
#include <sys/resource.h>
#include <time.h>

#include "kestavor-zel.h"

#ifdef ZEL_BENCH_SEAMS
void zel_bench_set_durability(int enabled);
#endif

static int usage(void) {
  fputs("usage: zel-bench-driver [--rss] install|phases ROOT VERSION | ls-remote ROOT [lts] | load\n", stderr);
  return 2;
}

static double now_ms(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (double)ts.tv_sec * 1e3 + (double)ts.tv_nsec / 1e6;
}

/*
 * The download reports a rate above 0 once bytes arrive; unpacking reports
 * the rate 0.0 and a share of entries above 0. The last download report ends
 * the download phase; without one (the archive was there), the first
 * unpacking report does.
 */
struct phases {
  double download_end, unpack_start;
};

static void on_progress(void *user_data, double percent, double rate_mib_s) {
  struct phases *ph = user_data;
  if (rate_mib_s > 0.0) ph->download_end = now_ms();
  else if (percent > 0.0 && ph->unpack_start == 0.0) ph->unpack_start = now_ms();
}

/*
 * getrusage's peak counts the memory of the process that started this one
 * as well when it was started with vfork or posix_spawn, which share their
 * parent's memory until the exec; the kernel's VmHWM is this program's own.
 */
static void report_rss(void) {
  struct rusage usage;
  if (getrusage(RUSAGE_SELF, &usage) == 0) fprintf(stderr, "maxrss_kib %ld\n", usage.ru_maxrss);
  FILE *status = fopen("/proc/self/status", "r");
  char line[256];
  long hwm = -1;
  while (status && fgets(line, sizeof line, status)) {
    if (sscanf(line, "VmHWM: %ld", &hwm) == 1) break;
  }
  if (status) fclose(status);
  if (hwm >= 0) fprintf(stderr, "hwm_kib %ld\n", hwm);
}

int main(int argc, char **argv) {
  int rss = 0, status = 0;
  int i = 1;
  if (i < argc && strcmp(argv[i], "--rss") == 0) {
    rss = 1;
    ++i;
  }
#ifdef ZEL_BENCH_SEAMS
  if (i < argc && strcmp(argv[i], "--no-durability") == 0) {
    zel_bench_set_durability(0);
    ++i;
  }
#endif
  if (i >= argc) return usage();
  const char *command = argv[i++];

  if (strcmp(command, "install") == 0) {
    if (argc - i != 2) return usage();
    zel_init(argv[i]);
    if (zel_install(argv[i + 1], NULL, NULL) != 0) {
      fprintf(stderr, "zel-bench-driver: install failed: %s\n", zel_last_error());
      status = 1;
    }
  } else if (strcmp(command, "phases") == 0) {
    if (argc - i != 2) return usage();
    zel_init(argv[i]);
    struct phases ph = {0.0, 0.0};
    double start = now_ms();
    if (zel_install(argv[i + 1], on_progress, &ph) != 0) {
      fprintf(stderr, "zel-bench-driver: install failed: %s\n", zel_last_error());
      status = 1;
    } else {
      double end = now_ms();
      double split = ph.download_end > 0.0 ? ph.download_end : ph.unpack_start > 0.0 ? ph.unpack_start : end;
      fprintf(stderr, "phase download_ms %.1f unpack_ms %.1f\n", split - start, end - split);
    }
  } else if (strcmp(command, "ls-remote") == 0) {
    if (argc - i < 1 || argc - i > 2) return usage();
    int lts_only = argc - i == 2 && strcmp(argv[i + 1], "lts") == 0;
    zel_init(argv[i]);
    const char *listing = zel_list_remote_json(lts_only);
    if (strcmp(listing, "[]") == 0 && zel_last_error()[0] != '\0') {
      fprintf(stderr, "zel-bench-driver: listing failed: %s\n", zel_last_error());
      status = 1;
    } else {
      fputs(listing, stdout);
      fputc('\n', stdout);
    }
  } else if (strcmp(command, "load") == 0) {
    if (argc - i != 0) return usage();
    /* One call, so the library is a needed dependency and gets loaded. */
    status = zel_last_error()[0] != '\0';
  } else {
    return usage();
  }
  zel_cleanup();
  if (fflush(stdout) != 0) status = 1;
  if (rss) report_rss();
  return status;
}
