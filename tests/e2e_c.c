/* A plain C program using the shipped interface, run against the loopback
 * copy of the library. argv[1] is a fresh storage root. */
#include <stdio.h>
#include <string.h>

#include "kestavor-zel.h"

static int failures;

static void expect(int ok, const char *what) {
  if (!ok) {
    fprintf(stderr, "FAILED: %s (last error: %s)\n", what, zel_last_error());
    failures++;
  }
}

int main(int argc, char **argv) {
  if (argc < 2) return 2;
  expect(zel_init(argv[1]) == 0, "zel_init");
  expect(strcmp(zel_last_error(), "") == 0, "last error empty after zel_init");
  expect(zel_semver_compare("v20.11.1", "v20.9.0") == 1, "compare");
  zel_cleanup();
  if (failures == 0) printf("e2e: all checks passed\n");
  return failures ? 1 : 0;
}
