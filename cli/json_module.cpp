// zel's JSON reader, loaded on first use from zel-json.so beside zel (the
// build tree) or in the library directory of zel's prefix (an installation).
#include "json_module.hpp"

#include <dlfcn.h>
#include <limits.h>
#include <unistd.h>

#include <stdexcept>
#include <string>

namespace zel_cli {

namespace {

std::string own_directory() {
  char path[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return ".";
  std::string exe(path, static_cast<size_t>(n));
  size_t slash = exe.rfind('/');
  return slash == std::string::npos ? "." : exe.substr(0, slash);
}

}  // namespace

const zel_cli_json_api &json_reader() {
  static const zel_cli_json_api *api = nullptr;
  if (api != nullptr) return *api;
  const std::string dir = own_directory();
  std::string reason;
  for (const std::string &path : {dir + "/zel-json.so", dir + "/" ZEL_CLI_JSON_MODULE_FROM_BINDIR}) {
    // The handle stays open for the life of the process.
    void *module = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (module == nullptr) {
      if (reason.empty()) reason = ::dlerror();
      continue;
    }
    using get_fn = const zel_cli_json_api *(*)();
    auto get = reinterpret_cast<get_fn>(::dlsym(module, "zel_cli_json_reader"));
    if (get != nullptr && (api = get()) != nullptr) return *api;
    reason = path + ": no zel_cli_json_reader";
    ::dlclose(module);
  }
  throw std::runtime_error("cannot load the JSON reader: " + reason);
}

}  // namespace zel_cli
