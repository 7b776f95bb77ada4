/* A tiny front end built against the installed package: it needs the header,
 * links the library by its SONAME and calls entry points that need no network.
 * argv[1] is a fresh storage root. */
#include <stdio.h>
#include <string.h>

#include <kestavor-zel.h>

int main(int argc, char **argv) {
  if (argc < 2) return 2;
  zel_init(argv[1]);
  int ok = zel_semver_compare("v20.11.1", "v20.9.0") == 1 &&
           strcmp(zel_list_installed_json(), "[]") == 0 &&
           strcmp(zel_get_current_version(), "") == 0;
  zel_cleanup();
  puts(ok ? "consumer: ok" : "consumer: unexpected results");
  return ok ? 0 : 1;
}
