// The release server's base URL, fixed when the library is built. It lives in
// a unit of its own so that the shipped library and its loopback copy differ
// only here.
#include "core.hpp"

namespace zel {

extern const char k_release_base_url[];
const char k_release_base_url[] = ZEL_RELEASE_BASE_URL;

}  // namespace zel
