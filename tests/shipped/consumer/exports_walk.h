/* Every entry point of the installed library, called as a front end calls
 * them, against a release server (KESTAVOR_ZEL_MIRROR) that serves the
 * index and one release archive. Written in the common part of C99 and C++,
 * so that the C and the C++ program run the same walk. */
#ifndef ZEL_SHIPPED_EXPORTS_WALK_H
#define ZEL_SHIPPED_EXPORTS_WALK_H

#include <stdio.h>
#include <string.h>

#include <kestavor-zel.h>

static int walk_failures;

static void walk_expect(int ok, const char *what) {
  if (!ok) {
    fprintf(stderr, "FAILED: %s (last error: %s)\n", what, zel_last_error());
    walk_failures++;
  }
}

static int walk_contains(const char *text, const char *part) { return strstr(text, part) != NULL; }

struct walk_progress {
  int calls;
  int download_calls; /* calls with a download rate */
  double last_percent;
};

static void walk_count(void *user_data, double percent, double rate_mib_s) {
  struct walk_progress *p = (struct walk_progress *)user_data;
  p->calls++;
  if (rate_mib_s > 0.0) p->download_calls++;
  p->last_percent = percent;
}

/* root: a fresh storage root; version: the release the server holds, such
 * as v14.21.3; project: a directory whose .node-version names it. Returns
 * the number of failed checks. */
static int walk_exports(const char *root, const char *version, const char *project) {
  char element[256];
  struct walk_progress progress;
  memset(&progress, 0, sizeof progress);

  walk_expect(zel_last_error() != NULL, "zel_last_error before zel_init");
  walk_expect(zel_init(root) == 0, "zel_init");
  walk_expect(strcmp(zel_last_error(), "") == 0, "no error after zel_init");
  walk_expect(zel_ensure_user_path() == 0, "zel_ensure_user_path");
  walk_expect(zel_semver_compare("v20.11.1", "v20.9.0") == 1, "zel_semver_compare newer");
  walk_expect(zel_semver_compare(NULL, "v1.0.0") == -1, "zel_semver_compare null");

  snprintf(element, sizeof element, "{\"version\":\"%s\",", version);
  walk_expect(walk_contains(zel_list_remote_json(0), element), "zel_list_remote_json lists the release");
  walk_expect(walk_contains(zel_list_remote_json(1), element), "zel_list_remote_json(1) lists the LTS release");
  walk_expect(!walk_contains(zel_list_remote_json(1), "\"lts\":false"), "zel_list_remote_json(1) only LTS");

  walk_expect(strcmp(zel_get_current_version(), "") == 0, "no active version at first");
  walk_expect(strcmp(zel_list_installed_json(), "[]") == 0, "nothing installed at first");

  walk_expect(zel_install(version, walk_count, &progress) == 0, "zel_install");
  walk_expect(progress.download_calls > 0, "download progress reported");
  walk_expect(progress.calls > progress.download_calls, "unpacking progress reported");
  walk_expect(progress.last_percent == 100.0, "unpacking ends at 100 percent");
  walk_expect(zel_install(version, NULL, NULL) == 0, "zel_install of an installed version");

  snprintf(element, sizeof element, "[{\"version\":\"%s\",\"current\":false,\"path\":\"%s/versions/%s\"}]", version,
           root, version);
  walk_expect(strcmp(zel_list_installed_json(), element) == 0, "zel_list_installed_json after the install");
  walk_expect(zel_use("lts") == 0, "zel_use lts");
  walk_expect(strcmp(zel_get_current_version(), version) == 0, "zel_get_current_version after zel_use");
  walk_expect(walk_contains(zel_list_installed_json(), "\"current\":true"), "the listing marks the active version");
  walk_expect(zel_use("") == -1 && strcmp(zel_last_error(), "Version parameter cannot be empty") == 0,
              "zel_use of nothing");

  walk_expect(strcmp(zel_detect_version_from_dir(project), version) == 0, "zel_detect_version_from_dir");

  walk_expect(zel_uninstall(version) == 0, "zel_uninstall");
  walk_expect(strcmp(zel_get_current_version(), "") == 0, "no active version after zel_uninstall");
  walk_expect(strcmp(zel_list_installed_json(), "[]") == 0, "nothing installed after zel_uninstall");
  snprintf(element, sizeof element, "Version %s is not installed", version);
  walk_expect(zel_uninstall(version) == -1 && strcmp(zel_last_error(), element) == 0, "zel_uninstall again");

  zel_cleanup();
  walk_expect(strcmp(zel_last_error(), "") == 0, "zel_cleanup empties the last error");
  return walk_failures;
}

#endif
