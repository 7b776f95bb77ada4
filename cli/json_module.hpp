// Where the front end's JSON reader comes from: zel loads it as a module the
// first time a command reads JSON; the unit tests link it in.
#ifndef ZEL_CLI_JSON_MODULE_HPP
#define ZEL_CLI_JSON_MODULE_HPP

#include "json_reader.h"

namespace zel_cli {

// The reader; throws std::runtime_error saying why when it cannot be loaded.
const zel_cli_json_api &json_reader();

}  // namespace zel_cli

#endif
