// Internal seams through which the unit tests point the library at their own
// loopback servers. Nothing here is exported from the shared library.
#pragma once

namespace zel::testing {

// Replaces the release server's base URL compiled into the library; null
// restores it. The text is copied.
void set_release_base_url(const char *url);

}  // namespace zel::testing
