/*
 * zel-bench-driver: one entry point per process, for whole-process timings.
 * It links the shipped library; run it with LD_LIBRARY_PATH naming the
 * loopback copy's directory to talk to the local test server instead.
 *
 *   zel-bench-driver [--rss] install ROOT VERSION   install VERSION into storage root ROOT
 *   zel-bench-driver [--rss] ls-remote ROOT [lts]   print the remote listing
 *   zel-bench-driver [--rss] load                   only load the library
 *
 * With --rss the peak resident memory of the process, in KiB, goes to stderr
 * as "maxrss_kib N" before it exits.
 */
#include <stdio.h>
#include <string.h>
#include <sys/resource.h>

#include "kestavor-zel.h"

static int usage(void) {
  fputs("usage: zel-bench-driver [--rss] install ROOT VERSION | ls-remote ROOT [lts] | load\n", stderr);
  return 2;
}

static void report_rss(void) {
  struct rusage usage;
  if (getrusage(RUSAGE_SELF, &usage) == 0) fprintf(stderr, "maxrss_kib %ld\n", usage.ru_maxrss);
}

int main(int argc, char **argv) {
  int rss = 0, status = 0;
  int i = 1;
  if (i < argc && strcmp(argv[i], "--rss") == 0) {
    rss = 1;
    ++i;
  }
  if (i >= argc) return usage();
  const char *command = argv[i++];

  if (strcmp(command, "install") == 0) {
    if (argc - i != 2) return usage();
    zel_init(argv[i]);
    if (zel_install(argv[i + 1], NULL, NULL) != 0) {
      fprintf(stderr, "zel-bench-driver: install failed: %s\n", zel_last_error());
      status = 1;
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
