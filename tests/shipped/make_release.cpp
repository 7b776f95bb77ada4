// zel-shipped-release DIR VERSION PLATFORM: writes the release archive of
// VERSION for PLATFORM (win-x64: a ZIP, linux-x64: a tar.gz) into DIR, laid
// out as the release server lays it out: everything below the top directory
// node-VERSION-PLATFORM/. One incompressible file makes the download long
// enough to report progress several times.
#include <cstdint>
#include <cstdio>
#include <exception>
#include <string>

#include "tar_builder.hpp"
#include "zip_builder.hpp"

namespace {

// Deterministic bytes that deflate cannot shrink.
std::string noise(std::size_t size) {
  std::string bytes(size, '\0');
  std::uint64_t x = 0x9e3779b97f4a7c15u;
  for (char &c : bytes) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    c = static_cast<char>(x >> 56);
  }
  return bytes;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: zel-shipped-release DIR VERSION PLATFORM\n");
    return 2;
  }
  const std::string dir = argv[1], version = argv[2], platform = argv[3];
  const std::string top = "node-" + version + "-" + platform + "/";
  const std::string payload = noise(2 << 20);
  try {
    if (platform == "win-x64") {
      zel_test::ZipBuilder()
          .dir(top)
          .file(top + "node.exe", "MZ " + version + "\n")
          .dir(top + "node_modules/")
          .dir(top + "node_modules/npm/")
          .file(top + "node_modules/npm/package.json", "{\"name\":\"npm\"}\n")
          .file(top + "payload.bin", payload)
          .write(dir + "/" + "node-" + version + "-win-x64.zip");
    } else {
      const std::string tar = zel_test::TarBuilder()
                                  .dir(top)
                                  .dir(top + "bin/")
                                  .file(top + "bin/node", "#!/bin/sh\n", 0755)
                                  .dir(top + "lib/node_modules/npm/")
                                  .file(top + "lib/node_modules/npm/package.json", "{\"name\":\"npm\"}\n")
                                  .file(top + "payload.bin", payload)
                                  .tar_gz();
      const std::string path = dir + "/" + "node-" + version + "-linux-x64.tar.gz";
      std::FILE *out = std::fopen(path.c_str(), "wb");
      if (!out || std::fwrite(tar.data(), 1, tar.size(), out) != tar.size() || std::fclose(out) != 0) {
        std::fprintf(stderr, "zel-shipped-release: cannot write %s\n", path.c_str());
        return 1;
      }
    }
  } catch (const std::exception &e) {
    std::fprintf(stderr, "zel-shipped-release: %s\n", e.what());
    return 1;
  }
  return 0;
}
