// zel-make-archive OUT VERSION: writes a small release archive in the layout
// of the release server: everything below the top directory
// node-VERSION-win-x64/, with directories, files inside directories and one
// incompressible file large enough that its download reports progress more
// than once. The archive appears under OUT only when it is complete.
#include <zip.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace {

int fail(const char *what, zip_t *archive) {
  std::fprintf(stderr, "zel-make-archive: %s: %s\n", what, archive ? zip_strerror(archive) : "");
  if (archive) zip_discard(archive);
  return 1;
}

// Deterministic bytes that deflate cannot shrink.
std::string noise(size_t size) {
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
  if (argc != 3) {
    std::fprintf(stderr, "usage: zel-make-archive OUT VERSION\n");
    return 2;
  }
  const std::string out = argv[1], tmp = out + ".tmp", version = argv[2];
  const std::string top = "node-" + version + "-win-x64/";

  struct Entry {
    std::string name;  // below the top directory; a trailing "/" makes a directory
    std::string content;
  };
  // Sources point into these contents until zip_close().
  const std::vector<Entry> entries = {
      {"node.exe", "MZ stand-in for node.exe " + version + "\n"},
      {"npm.cmd", "@echo off\r\n"},
      {"README.md", "# Node.js " + version + "\n"},
      {"node_modules/", ""},
      {"node_modules/npm/", ""},
      {"node_modules/npm/package.json", "{\"name\":\"npm\"}\n"},
      {"node_modules/npm/bin/", ""},
      {"node_modules/npm/bin/npm-cli.js", "#!/usr/bin/env node\n"},
      {"payload.bin", noise(3 << 20)},
  };

  int error = 0;
  zip_t *archive = zip_open(tmp.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  if (!archive) {
    std::fprintf(stderr, "zel-make-archive: cannot create %s (libzip error %d)\n", tmp.c_str(), error);
    return 1;
  }
  if (zip_dir_add(archive, top.c_str(), ZIP_FL_ENC_UTF_8) < 0) return fail("top directory", archive);
  for (const Entry &e : entries) {
    std::string name = top + e.name;
    if (name.back() == '/') {
      if (zip_dir_add(archive, name.c_str(), ZIP_FL_ENC_UTF_8) < 0) return fail(name.c_str(), archive);
      continue;
    }
    zip_source_t *source = zip_source_buffer(archive, e.content.data(), e.content.size(), 0);
    if (!source) return fail(name.c_str(), archive);
    zip_int64_t index = zip_file_add(archive, name.c_str(), source, ZIP_FL_ENC_UTF_8);
    if (index < 0) {
      zip_source_free(source);
      return fail(name.c_str(), archive);
    }
    // Deflate would only spend time on the noise.
    if (e.name == "payload.bin") zip_set_file_compression(archive, static_cast<zip_uint64_t>(index), ZIP_CM_STORE, 0);
  }
  if (zip_close(archive) != 0) return fail("close", archive);
  if (std::rename(tmp.c_str(), out.c_str()) != 0) {
    std::perror("zel-make-archive: rename");
    return 1;
  }
  return 0;
}
