// The choice between a release's .tar.xz and .tar.gz.
#include "install_format.hpp"

#include <cstdlib>
#include <cstring>

#include "core.hpp"

namespace zel {

bool read_archive_preference(archive_preference *out) {
  const char *value = std::getenv(k_archive_variable);
  if (!value || !value[0] || std::strcmp(value, "auto") == 0) {
    *out = archive_preference::automatic;
  } else if (std::strcmp(value, "gz") == 0) {
    *out = archive_preference::gz;
  } else if (std::strcmp(value, "xz") == 0) {
    *out = archive_preference::xz;
  } else {
    set_error("Invalid KESTAVOR_ZEL_ARCHIVE: %.200s", value);
    return false;
  }
  return true;
}

}  // namespace zel
