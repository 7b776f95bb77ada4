// The JSON reader linked in, for programs that carry it themselves.
#include "json_module.hpp"

namespace zel_cli {

const zel_cli_json_api &json_reader() { return *zel_cli_json_reader(); }

}  // namespace zel_cli
