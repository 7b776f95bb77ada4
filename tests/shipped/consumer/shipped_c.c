/* A front end in C: a look at what loading the library has loaded, then the
 * walk through every entry point. argv: ROOT VERSION PROJECT_DIR
 * [--no-libstdc++] */
#include <stdio.h>
#include <string.h>

#include "exports_walk.h"

/* Whether a mapping of the process names libstdc++. */
static int maps_libstdcxx(void) {
  char line[4096];
  int found = 0;
  FILE *maps = fopen("/proc/self/maps", "r");
  if (!maps) return 0;
  while (fgets(line, sizeof line, maps)) {
    if (strstr(line, "/libstdc++.so")) found = 1;
  }
  fclose(maps);
  return found;
}

int main(int argc, char **argv) {
  int failures = 0;
  if (argc < 4) return 2;
  /* The library carries its C++ runtime inside: loading it loads none (the
   * libraries it opens later for JSON and archives may). */
  if (argc > 4 && strcmp(argv[4], "--no-libstdc++") == 0 && maps_libstdcxx()) {
    fprintf(stderr, "FAILED: loading the library loaded libstdc++\n");
    failures++;
  }
  failures += walk_exports(argv[1], argv[2], argv[3]);
  if (failures == 0) printf("shipped C: all checks passed\n");
  return failures ? 1 : 0;
}
