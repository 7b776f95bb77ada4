// The platform whose release archives the library installs, fixed when the
// library is built: "win-x64" (ZIP archives) or "linux-x64" (tar.gz
// archives). A unit of its own, like the base URL, so that each copy of the
// library differs only here.
#include "core.hpp"

namespace zel {

extern const char k_release_platform[];
const char k_release_platform[] = ZEL_RELEASE_PLATFORM;

}  // namespace zel
