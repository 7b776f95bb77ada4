/* The public header compiles as strict C and declares what it promises. */
#include "kestavor-zel.h"

static void on_progress(void *user_data, double percent, double rate_mib_s) {
  (void)user_data;
  (void)percent;
  (void)rate_mib_s;
}

int zel_header_c_check(void);
int zel_header_c_check(void) {
  zel_progress_cb cb = on_progress;
  (void)cb;
  return zel_semver_compare("v1", "v2");
}
