// The remote release listing and the release index it is made from, cached
// in the storage root as index_cache.json for an hour.
#pragma once

namespace zel {

// The body of zel_list_remote_json: refreshes the cache when it is due and
// lists it, every release or (lts_only) those whose "lts" is a string. The
// text is held in s_remote_json_buf; "[]" (the constant) on failure.
// Offline (KESTAVOR_ZEL_OFFLINE=1) the cache is listed whatever its age,
// and nothing is fetched: "[]" without one.
const char *list_remote(bool lts_only);

}  // namespace zel
