// zel-shipped-release DIR VERSION PLATFORM: writes the release archive of
// VERSION for PLATFORM (win-x64: a ZIP, linux-x64: a tar.gz) into DIR, laid
// out as the release server lays it out: everything below the top directory
// node-VERSION-PLATFORM/. One large file, stored as it is (the ZIP entry
// uncompressed, the tar.gz in stored deflate blocks), makes the download long
// enough to report progress several times.
#include <cstdio>
#include <exception>
#include <string>

#include "tar_builder.hpp"
#include "temp_dir.hpp"
#include "zip_builder.hpp"

int main(int argc, char **argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: zel-shipped-release DIR VERSION PLATFORM\n");
    return 2;
  }
  const std::string dir = argv[1], version = argv[2], platform = argv[3];
  const std::string top = "node-" + version + "-" + platform + "/";
  const std::string payload(2 << 20, 'p');
  try {
    if (platform == "win-x64") {
      zel_test::ZipBuilder()
          .dir(top)
          .file(top + "node.exe", "MZ " + version + "\n")
          .dir(top + "node_modules/")
          .dir(top + "node_modules/npm/")
          .file(top + "node_modules/npm/package.json", "{\"name\":\"npm\"}\n")
          .file(top + "payload.bin", payload, zel_test::ZipBuilder::Method::Store)
          .write(dir + "/" + "node-" + version + "-win-x64.zip");
    } else {
      zel_test::write_file(dir + "/" + "node-" + version + "-linux-x64.tar.gz",
                           zel_test::TarBuilder()
                               .dir(top)
                               .dir(top + "bin/")
                               .file(top + "bin/node", "#!/bin/sh\n", 0755)
                               .dir(top + "lib/node_modules/npm/")
                               .file(top + "lib/node_modules/npm/package.json", "{\"name\":\"npm\"}\n")
                               .file(top + "payload.bin", payload)
                               .tar_gz());
    }
  } catch (const std::exception &e) {
    std::fprintf(stderr, "zel-shipped-release: %s\n", e.what());
    return 1;
  }
  return 0;
}
