// How an installed version was verified, as the library records it on the
// version's directory (the extended attribute user.kestavor-zel.verified;
// see the public header), in the words the front end prints.
#pragma once

#include <string>
#include <vector>

#include "listings.hpp"

namespace zel_cli {

// The line for the version directory dir: the record as the library wrote
// it, with a signing key's 40-digit fingerprint shortened to its first and
// last four digits ("verified: SHA-256 and signature of 8FCC…5600"); or, with
// no record, why there is none.
std::string verification_line(const std::string &dir);

// The installed listing with each version's line beside it, aligned: "* "
// marks the active version, as in the plain listing.
std::string verification_listing(const std::vector<installed_version> &versions);

}  // namespace zel_cli
