// Signed checksum lists, checked in process with librnp.
#include "signature.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <memory>
#include <openssl/evp.h>
#include <rnp/rnp.h>
#include <rnp/rnp_err.h>
#include <sys/mman.h>
#include <unistd.h>

#include "core.hpp"
#include "download.hpp"
#include "fs.hpp"
#include "lazy_library.hpp"
#include "raii.hpp"
#include "release_keys.hpp"
#include "release_url.hpp"
#include "sums.hpp"
#include "testing.hpp"

namespace zel {

namespace {

// Set only by the benchmarks' seam: one more key counted among the built-in
// ones, so that a signature that can be made at will takes their path.
std::string s_extra_built_in_key;

// ---- librnp ------------------------------------------------------------------

// The part of librnp's interface that verification uses, loaded the first
// time a signature or a keyring is checked: librnp brings Botan and a dozen
// libraries of its own.
struct rnp_api {
  rnp_result_t (*ffi_create)(rnp_ffi_t *, const char *, const char *);
  rnp_result_t (*ffi_destroy)(rnp_ffi_t);
  rnp_result_t (*input_from_memory)(rnp_input_t *, const uint8_t[], size_t, bool);
  rnp_result_t (*input_destroy)(rnp_input_t);
  rnp_result_t (*output_to_memory)(rnp_output_t *, size_t);
  rnp_result_t (*output_memory_get_buf)(rnp_output_t, uint8_t **, size_t *, bool);
  rnp_result_t (*output_destroy)(rnp_output_t);
  rnp_result_t (*import_keys)(rnp_ffi_t, rnp_input_t, uint32_t, char **);
  rnp_result_t (*identifier_iterator_create)(rnp_ffi_t, rnp_identifier_iterator_t *, const char *);
  rnp_result_t (*identifier_iterator_next)(rnp_identifier_iterator_t, const char **);
  rnp_result_t (*identifier_iterator_destroy)(rnp_identifier_iterator_t);
  rnp_result_t (*locate_key)(rnp_ffi_t, const char *, const char *, rnp_key_handle_t *);
  rnp_result_t (*op_verify_create)(rnp_op_verify_t *, rnp_ffi_t, rnp_input_t, rnp_output_t);
  rnp_result_t (*op_verify_detached_create)(rnp_op_verify_t *, rnp_ffi_t, rnp_input_t, rnp_input_t);
  rnp_result_t (*op_verify_execute)(rnp_op_verify_t);
  rnp_result_t (*op_verify_get_signature_count)(rnp_op_verify_t, size_t *);
  rnp_result_t (*op_verify_get_signature_at)(rnp_op_verify_t, size_t, rnp_op_verify_signature_t *);
  rnp_result_t (*op_verify_destroy)(rnp_op_verify_t);
  rnp_result_t (*op_verify_signature_get_status)(rnp_op_verify_signature_t);
  rnp_result_t (*op_verify_signature_get_handle)(rnp_op_verify_signature_t, rnp_signature_handle_t *);
  rnp_result_t (*op_verify_signature_get_key)(rnp_op_verify_signature_t, rnp_key_handle_t *);
  rnp_result_t (*signature_get_type)(rnp_signature_handle_t, char **);
  rnp_result_t (*signature_get_hash_alg)(rnp_signature_handle_t, char **);
  rnp_result_t (*signature_get_creation)(rnp_signature_handle_t, uint32_t *);
  rnp_result_t (*signature_get_keyid)(rnp_signature_handle_t, char **);
  rnp_result_t (*signature_get_key_fprint)(rnp_signature_handle_t, char **);
  rnp_result_t (*signature_handle_destroy)(rnp_signature_handle_t);
  rnp_result_t (*key_get_fprint)(rnp_key_handle_t, char **);
  rnp_result_t (*key_get_primary_fprint)(rnp_key_handle_t, char **);
  rnp_result_t (*key_is_sub)(rnp_key_handle_t, bool *);
  rnp_result_t (*key_is_revoked)(rnp_key_handle_t, bool *);
  rnp_result_t (*key_allows_usage)(rnp_key_handle_t, const char *, bool *);
  rnp_result_t (*key_get_creation)(rnp_key_handle_t, uint32_t *);
  rnp_result_t (*key_get_expiration)(rnp_key_handle_t, uint32_t *);
  rnp_result_t (*key_handle_destroy)(rnp_key_handle_t);
  void (*buffer_destroy)(void *);
};

// librnp reports some failures with fprintf to stderr (and a few things to
// stdout) whatever log descriptor its context is given, and a library never
// writes to its caller's streams. librnp reaches the two streams through
// its global offset table, so for librnp alone both slots are pointed at
// one stream that discards everything; the process's own streams stay as
// they are.
ssize_t discard(void *, const char *, size_t size) { return static_cast<ssize_t>(size); }
std::FILE *s_discarding_stream;

// The load address's offset when the dynamic section holds addresses not yet
// relocated (the loader relocates them in place on x86-64).
ElfW(Addr) relocated(const link_map *map, ElfW(Addr) address) {
  return address < map->l_addr ? address + map->l_addr : address;
}

// Whether address lies in the part of the object loaded at base that the
// loader makes read-only once it has relocated it (PT_GNU_RELRO).
bool in_relro(ElfW(Addr) base, ElfW(Addr) address) {
  struct query {
    ElfW(Addr) base, address;
    bool found;
  } q{base, address, false};
  dl_iterate_phdr(
      [](dl_phdr_info *info, size_t, void *data) {
        auto *q = static_cast<query *>(data);
        if (info->dlpi_addr != q->base) return 0;
        for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
          const ElfW(Phdr) &ph = info->dlpi_phdr[i];
          const ElfW(Addr) start = info->dlpi_addr + ph.p_vaddr;
          if (ph.p_type == PT_GNU_RELRO && q->address >= start && q->address < start + ph.p_memsz) q->found = true;
        }
        return 1;
      },
      &q);
  return q.found;
}

bool silence_standard_streams(void *lib) {
  if (!s_discarding_stream) {
    s_discarding_stream = fopencookie(nullptr, "w", cookie_io_functions_t{nullptr, discard, nullptr, nullptr});
    if (!s_discarding_stream) return false;
  }
  link_map *map = nullptr;
  if (dlinfo(lib, RTLD_DI_LINKMAP, &map) != 0 || !map) return false;
  const ElfW(Rela) *rela = nullptr;
  std::size_t rela_size = 0;
  const ElfW(Sym) *symbols = nullptr;
  const char *names = nullptr;
  for (const ElfW(Dyn) *d = map->l_ld; d->d_tag != DT_NULL; ++d) {
    switch (d->d_tag) {
      case DT_RELA: rela = reinterpret_cast<const ElfW(Rela) *>(relocated(map, d->d_un.d_ptr)); break;
      case DT_RELASZ: rela_size = d->d_un.d_val; break;
      case DT_SYMTAB: symbols = reinterpret_cast<const ElfW(Sym) *>(relocated(map, d->d_un.d_ptr)); break;
      case DT_STRTAB: names = reinterpret_cast<const char *>(relocated(map, d->d_un.d_ptr)); break;
      default: break;
    }
  }
  if (!rela || !symbols || !names) return false;
  const long page = sysconf(_SC_PAGESIZE);
  int patched = 0;
  for (std::size_t i = 0; i < rela_size / sizeof(ElfW(Rela)); ++i) {
    if (ELF64_R_TYPE(rela[i].r_info) != R_X86_64_GLOB_DAT) continue;
    const char *name = names + symbols[ELF64_R_SYM(rela[i].r_info)].st_name;
    if (std::strcmp(name, "stderr") != 0 && std::strcmp(name, "stdout") != 0) continue;
    auto *slot = reinterpret_cast<ElfW(Addr) *>(map->l_addr + rela[i].r_offset);
    // A slot that the loader made read-only after relocating it is made
    // writable for the moment of the change.
    const bool read_only = in_relro(map->l_addr, reinterpret_cast<ElfW(Addr)>(slot));
    void *start = reinterpret_cast<void *>(reinterpret_cast<std::uintptr_t>(slot) & ~static_cast<std::uintptr_t>(page - 1));
    if (read_only && mprotect(start, static_cast<std::size_t>(page), PROT_READ | PROT_WRITE) != 0) return false;
    *slot = reinterpret_cast<ElfW(Addr)>(&s_discarding_stream);
    if (read_only) mprotect(start, static_cast<std::size_t>(page), PROT_READ);
    ++patched;
  }
  return patched > 0;
}

// Null when librnp cannot be loaded (a later call tries again), or its
// streams cannot be silenced (for good).
const rnp_api *load_rnp() {
  static bool silenced;
  static bool unsilenceable;  // loaded, but its streams could not be silenced: never used
  if (unsilenceable) return nullptr;
  // A librnp that the process loaded itself before is the caller's: its
  // streams are left as the caller has them.
  if (!silenced) {
    if (void *theirs = dlopen("librnp.so.0", RTLD_NOW | RTLD_NOLOAD)) {
      silenced = true;
      dlclose(theirs);
    }
  }
  const rnp_api *api = load_library_api<rnp_api>("librnp.so.0", [](rnp_api &a, symbol_binder &take) {
    take(a.ffi_create, "rnp_ffi_create");
    take(a.ffi_destroy, "rnp_ffi_destroy");
    take(a.input_from_memory, "rnp_input_from_memory");
    take(a.input_destroy, "rnp_input_destroy");
    take(a.output_to_memory, "rnp_output_to_memory");
    take(a.output_memory_get_buf, "rnp_output_memory_get_buf");
    take(a.output_destroy, "rnp_output_destroy");
    take(a.import_keys, "rnp_import_keys");
    take(a.identifier_iterator_create, "rnp_identifier_iterator_create");
    take(a.identifier_iterator_next, "rnp_identifier_iterator_next");
    take(a.identifier_iterator_destroy, "rnp_identifier_iterator_destroy");
    take(a.locate_key, "rnp_locate_key");
    take(a.op_verify_create, "rnp_op_verify_create");
    take(a.op_verify_detached_create, "rnp_op_verify_detached_create");
    take(a.op_verify_execute, "rnp_op_verify_execute");
    take(a.op_verify_get_signature_count, "rnp_op_verify_get_signature_count");
    take(a.op_verify_get_signature_at, "rnp_op_verify_get_signature_at");
    take(a.op_verify_destroy, "rnp_op_verify_destroy");
    take(a.op_verify_signature_get_status, "rnp_op_verify_signature_get_status");
    take(a.op_verify_signature_get_handle, "rnp_op_verify_signature_get_handle");
    take(a.op_verify_signature_get_key, "rnp_op_verify_signature_get_key");
    take(a.signature_get_type, "rnp_signature_get_type");
    take(a.signature_get_hash_alg, "rnp_signature_get_hash_alg");
    take(a.signature_get_creation, "rnp_signature_get_creation");
    take(a.signature_get_keyid, "rnp_signature_get_keyid");
    take(a.signature_get_key_fprint, "rnp_signature_get_key_fprint");
    take(a.signature_handle_destroy, "rnp_signature_handle_destroy");
    take(a.key_get_fprint, "rnp_key_get_fprint");
    take(a.key_get_primary_fprint, "rnp_key_get_primary_fprint");
    take(a.key_is_sub, "rnp_key_is_sub");
    take(a.key_is_revoked, "rnp_key_is_revoked");
    take(a.key_allows_usage, "rnp_key_allows_usage");
    take(a.key_get_creation, "rnp_key_get_creation");
    take(a.key_get_expiration, "rnp_key_get_expiration");
    take(a.key_handle_destroy, "rnp_key_handle_destroy");
    take(a.buffer_destroy, "rnp_buffer_destroy");
  });
  if (!api) return nullptr;
  if (!silenced) {
    void *lib = dlopen("librnp.so.0", RTLD_NOW | RTLD_NOLOAD);
    silenced = lib && silence_standard_streams(lib);
    if (lib) dlclose(lib);
    unsilenceable = !silenced;
  }
  return silenced ? api : nullptr;
}

// Owners of librnp's handles; each is only made once load_rnp succeeded.
const rnp_api &rnp() { return *load_rnp(); }
// An empty deleter that calls librnp's function Destroy of the table.
template <auto Destroy>
struct rnp_destroyer {
  template <class T>
  void operator()(T *p) const noexcept {
    (rnp().*Destroy)(p);
  }
};
using ffi_ptr = std::unique_ptr<rnp_ffi_st, rnp_destroyer<&rnp_api::ffi_destroy>>;
using input_ptr = std::unique_ptr<rnp_input_st, rnp_destroyer<&rnp_api::input_destroy>>;
using output_ptr = std::unique_ptr<rnp_output_st, rnp_destroyer<&rnp_api::output_destroy>>;
using verify_ptr = std::unique_ptr<rnp_op_verify_st, rnp_destroyer<&rnp_api::op_verify_destroy>>;
using key_ptr = std::unique_ptr<rnp_key_handle_st, rnp_destroyer<&rnp_api::key_handle_destroy>>;
using signature_ptr = std::unique_ptr<rnp_signature_handle_st, rnp_destroyer<&rnp_api::signature_handle_destroy>>;
using iterator_ptr = std::unique_ptr<rnp_identifier_iterator_st, rnp_destroyer<&rnp_api::identifier_iterator_destroy>>;
using text_ptr = std::unique_ptr<char, rnp_destroyer<&rnp_api::buffer_destroy>>;

// A text that librnp returns through an out parameter, owned.
template <class Handle>
std::string take_text(rnp_result_t (*get)(Handle, char **), Handle h) {
  char *raw = nullptr;
  if (get(h, &raw) != RNP_SUCCESS) return {};
  text_ptr owned(raw);
  return raw ? std::string(raw) : std::string();
}

// The descriptors open in the process.
std::vector<int> open_descriptors() {
  std::vector<int> fds;
  dir_ptr d(opendir("/proc/self/fd"));
  if (!d) return fds;
  const int own = dirfd(d.get());
  while (dirent *e = readdir(d.get())) {
    if (e->d_name[0] != '.' && std::atoi(e->d_name) != own) fds.push_back(std::atoi(e->d_name));
  }
  return fds;
}

ffi_ptr make_ffi() {
  // The first context makes Botan open the system's random source, which
  // stays open for the life of the process like the library itself; it is
  // opened without close-on-exec, and so gets it here, so that no process
  // the caller starts inherits it.
  static bool random_source_marked;
  std::vector<int> before;
  if (!random_source_marked) before = open_descriptors();
  rnp_ffi_t raw = nullptr;
  if (rnp().ffi_create(&raw, RNP_KEYSTORE_GPG, RNP_KEYSTORE_GPG) != RNP_SUCCESS) return nullptr;
  if (!random_source_marked) {
    random_source_marked = true;
    for (int fd : open_descriptors()) {
      if (std::find(before.begin(), before.end(), fd) == before.end()) fcntl(fd, F_SETFD, fcntl(fd, F_GETFD) | FD_CLOEXEC);
    }
  }
  return ffi_ptr(raw);
}

input_ptr memory_input(std::string_view bytes) {
  rnp_input_t raw = nullptr;
  if (rnp().input_from_memory(&raw, reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size(), false) !=
      RNP_SUCCESS) {
    return nullptr;
  }
  return input_ptr(raw);
}

// Imports the public keys in bytes; false when they cannot be read or hold
// none (librnp's report of what it imported names no key, new or known).
bool import_keys(rnp_ffi_t ffi, std::string_view bytes) {
  input_ptr in = memory_input(bytes);
  if (!in) return false;
  char *raw = nullptr;
  if (rnp().import_keys(ffi, in.get(), RNP_LOAD_SAVE_PUBLIC_KEYS, &raw) != RNP_SUCCESS) return false;
  text_ptr report(raw);
  return raw && std::strstr(raw, "\"fingerprint\"") != nullptr;
}

// ---- Key IDs without librnp ------------------------------------------------

struct sha1_api {
  int (*digest)(const void *, size_t, unsigned char *, unsigned int *, const EVP_MD *, ENGINE *);
  const EVP_MD *(*sha1)();
};
const sha1_api *load_sha1() {
  return load_library_api<sha1_api>("libcrypto.so.3", [](sha1_api &api, symbol_binder &take) {
    take(api.digest, "EVP_Digest");
    take(api.sha1, "EVP_sha1");
  });
}

int base64_value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// The binary packets of every armored block in text, one after another;
// text itself when it holds no armor.
std::string dearmor(std::string_view text) {
  static constexpr std::string_view k_begin = "-----BEGIN PGP ";
  if (text.find(k_begin) == std::string_view::npos) return std::string(text);
  std::string out;
  std::size_t at = 0;
  while ((at = text.find(k_begin, at)) != std::string_view::npos) {
    // Past the armor line and its headers, to the first empty line.
    std::size_t line = text.find('\n', at);
    while (line != std::string_view::npos) {
      const std::size_t next = text.find('\n', line + 1);
      std::string_view l = text.substr(line + 1, next == std::string_view::npos ? std::string_view::npos : next - line - 1);
      line = next;
      if (l.empty() || l == "\r") break;
    }
    if (line == std::string_view::npos) break;
    unsigned bits = 0;
    int count = 0;
    for (at = line + 1; at < text.size(); ++at) {
      const unsigned char c = static_cast<unsigned char>(text[at]);
      if (c == '=' || c == '-') break;  // the checksum line or the end line
      const int v = base64_value(c);
      if (v < 0) continue;  // line breaks and white space
      bits = ((bits << 6) | static_cast<unsigned>(v)) & 0x3fff;  // at most 14 bits pending
      count += 6;
      if (count >= 8) {
        count -= 8;
        out.push_back(static_cast<char>((bits >> count) & 0xff));
      }
    }
  }
  return out;
}

}  // namespace

std::vector<std::string> scan_key_ids(std::string_view keys) {
  std::vector<std::string> ids;
  const sha1_api *sha = load_sha1();
  if (!sha) return ids;
  const std::string binary = dearmor(keys);
  const auto *p = reinterpret_cast<const unsigned char *>(binary.data());
  const std::size_t n = binary.size();
  std::size_t at = 0;
  while (at < n) {
    const unsigned char head = p[at++];
    if (!(head & 0x80)) break;
    unsigned tag;
    std::size_t len;
    if (head & 0x40) {  // new format
      tag = head & 0x3f;
      if (at >= n) break;
      const unsigned first = p[at++];
      if (first < 192) {
        len = first;
      } else if (first < 224) {
        if (at >= n) break;
        len = ((first - 192) << 8) + p[at++] + 192;
      } else if (first == 255) {
        if (n - at < 4) break;
        len = (std::size_t{p[at]} << 24) | (std::size_t{p[at + 1]} << 16) | (std::size_t{p[at + 2]} << 8) | p[at + 3];
        at += 4;
      } else {
        break;  // partial lengths: never in keys
      }
    } else {  // old format
      tag = (head >> 2) & 0x0f;
      const unsigned kind = head & 3;
      if (kind == 3) break;  // indeterminate length
      const std::size_t bytes = std::size_t{1} << kind;
      if (n - at < bytes) break;
      len = 0;
      for (std::size_t i = 0; i < bytes; ++i) len = (len << 8) | p[at + i];
      at += bytes;
    }
    if (len > n - at) break;
    if ((tag == 6 || tag == 14) && len > 0 && len <= 0xffff && p[at] == 4) {
      // A v4 fingerprint: SHA-1 over 0x99, the two-byte length and the body.
      std::string hashed;
      hashed.push_back(static_cast<char>(0x99));
      hashed.push_back(static_cast<char>(len >> 8));
      hashed.push_back(static_cast<char>(len & 0xff));
      hashed.append(binary, at, len);
      unsigned char digest[EVP_MAX_MD_SIZE];
      unsigned int digest_len = 0;
      if (sha->digest(hashed.data(), hashed.size(), digest, &digest_len, sha->sha1(), nullptr) == 1 &&
          digest_len == 20) {
        static constexpr char k_digits[] = "0123456789ABCDEF";
        std::string id;
        for (unsigned i = 12; i < 20; ++i) {
          id.push_back(k_digits[digest[i] >> 4]);
          id.push_back(k_digits[digest[i] & 15]);
        }
        ids.push_back(std::move(id));
      }
    }
    at += len;
  }
  return ids;
}

bool openpgp_available() { return load_rnp() != nullptr; }

std::string primary_fingerprints(std::string_view keys) {
  if (!load_rnp()) return {};
  ffi_ptr ffi = make_ffi();
  if (!ffi || !import_keys(ffi.get(), keys)) return {};
  std::string out;
  rnp_identifier_iterator_t raw = nullptr;
  if (rnp().identifier_iterator_create(ffi.get(), &raw, "fingerprint") != RNP_SUCCESS) return {};
  iterator_ptr it(raw);
  const char *fpr = nullptr;
  while (rnp().identifier_iterator_next(it.get(), &fpr) == RNP_SUCCESS && fpr) {
    rnp_key_handle_t key = nullptr;
    if (rnp().locate_key(ffi.get(), "fingerprint", fpr, &key) != RNP_SUCCESS || !key) continue;
    key_ptr owned(key);
    bool sub = true;
    rnp().key_is_sub(key, &sub);
    if (sub) continue;
    if (!out.empty()) out += ' ';
    out += fpr;
  }
  return out;
}

bool signature_required() {
  const char *value = std::getenv(k_require_signature_variable);
  return value && std::strcmp(value, "1") == 0;
}

namespace {

// The largest keyring file that is read.
constexpr std::size_t k_keyring_limit = 16 << 20;

bool read_keyring(const char *path, std::string *out) {
  unique_fd fd(open_regular(path));
  if (!fd) return false;
  out->clear();
  char block[64 * 1024];
  for (;;) {
    const ssize_t n = read_full(fd.get(), block, sizeof block);
    if (n < 0) return false;
    out->append(block, static_cast<std::size_t>(n));
    if (out->size() > k_keyring_limit) return false;
    if (static_cast<std::size_t>(n) < sizeof block) return true;
  }
}

// Reads and imports one keyring file into ffi, recording the failure.
bool import_keyring_file(rnp_ffi_t ffi, const char *path) {
  std::string bytes;
  if (!read_keyring(path, &bytes)) {
    set_error("Cannot read keyring %s", path);
    return false;
  }
  if (!import_keys(ffi, bytes)) {
    set_error("Malformed keyring %s", path);
    return false;
  }
  return true;
}

// The R/keys/*.asc files, sorted.
std::vector<std::string> user_key_files() {
  std::vector<std::string> files;
  char dir[1024];
  storage_path(dir, sizeof dir, "keys");
  dir_ptr d(opendir(dir));
  if (!d) return files;
  while (dirent *e = readdir(d.get())) {
    const std::size_t len = std::strlen(e->d_name);
    if (len > 4 && e->d_name[0] != '.' && std::strcmp(e->d_name + len - 4, ".asc") == 0) {
      files.push_back(std::string(dir) + "/" + e->d_name);
    }
  }
  std::sort(files.begin(), files.end());
  return files;
}

const char *keyring_variable() {
  const char *value = std::getenv(k_keyring_variable);
  return value && value[0] ? value : nullptr;
}

// The user's keys into ffi: KESTAVOR_ZEL_KEYRING's file and R/keys/*.asc.
bool import_user_keys(rnp_ffi_t ffi) {
  if (const char *file = keyring_variable(); file && !import_keyring_file(ffi, file)) return false;
  for (const std::string &file : user_key_files()) {
    if (!import_keyring_file(ffi, file.c_str())) return false;
  }
  return true;
}

// ---- Judging one signature ---------------------------------------------------

// A signature that releases made before this date with SHA-1 still counts.
constexpr uint32_t k_sha1_cutoff = 1547856000;  // 2019-01-19

bool accepted_hash(const std::string &hash, uint32_t created) {
  static constexpr const char *k_accepted[] = {"SHA224", "SHA256", "SHA384", "SHA512", "SHA3-256", "SHA3-512"};
  for (const char *name : k_accepted) {
    if (hash == name) return true;
  }
  return hash == "SHA1" && created < k_sha1_cutoff;
}

// What one signature says, judged with the keys of the verification.
struct judged {
  signature_verdict verdict = signature_verdict::bad;
  std::string fingerprint;
  std::string issuer_key_id;  // unknown_key: the key ID the signature names
};

bool expired_at(rnp_key_handle_t key, uint32_t when) {
  uint32_t created = 0;
  uint32_t expiration = 0;
  if (rnp().key_get_creation(key, &created) != RNP_SUCCESS ||
      rnp().key_get_expiration(key, &expiration) != RNP_SUCCESS) {
    return true;
  }
  return expiration != 0 && std::uint64_t{created} + expiration <= when;
}

bool revoked(rnp_key_handle_t key) {
  bool r = true;
  return rnp().key_is_revoked(key, &r) != RNP_SUCCESS || r;
}

judged judge(rnp_ffi_t ffi, rnp_op_verify_signature_t sig) {
  judged out;
  const rnp_result_t status = rnp().op_verify_signature_get_status(sig);
  rnp_signature_handle_t raw_handle = nullptr;
  if (rnp().op_verify_signature_get_handle(sig, &raw_handle) != RNP_SUCCESS || !raw_handle) return out;
  signature_ptr handle(raw_handle);
  const std::string type = take_text(rnp().signature_get_type, raw_handle);
  const std::string hash = take_text(rnp().signature_get_hash_alg, raw_handle);
  uint32_t created = 0;
  rnp().signature_get_creation(raw_handle, &created);
  if ((type != "binary" && type != "text") || !accepted_hash(hash, created)) return out;

  rnp_key_handle_t raw_key = nullptr;
  if (rnp().op_verify_signature_get_key(sig, &raw_key) != RNP_SUCCESS || !raw_key) {
    out.verdict = signature_verdict::unknown_key;
    out.issuer_key_id = take_text(rnp().signature_get_keyid, raw_handle);
    out.fingerprint = take_text(rnp().signature_get_key_fprint, raw_handle);
    if (out.fingerprint.empty()) out.fingerprint = out.issuer_key_id;
    return out;
  }
  key_ptr key(raw_key);
  bool sub = false;
  rnp().key_is_sub(raw_key, &sub);
  key_ptr primary;
  if (sub) {
    const std::string primary_fpr = take_text(rnp().key_get_primary_fprint, raw_key);
    rnp_key_handle_t raw_primary = nullptr;
    if (primary_fpr.empty() ||
        rnp().locate_key(ffi, "fingerprint", primary_fpr.c_str(), &raw_primary) != RNP_SUCCESS || !raw_primary) {
      return out;  // a subkey without its primary key binds to nothing
    }
    primary.reset(raw_primary);
  }
  rnp_key_handle_t owner = sub ? primary.get() : raw_key;
  for (rnp_key_handle_t k : {raw_key, owner}) {
    if (revoked(k)) {
      out.verdict = signature_verdict::revoked_key;
      out.fingerprint = take_text(rnp().key_get_fprint, k);
      return out;
    }
  }
  for (rnp_key_handle_t k : {raw_key, owner}) {
    if (expired_at(k, created)) {
      out.verdict = signature_verdict::expired_key;
      out.fingerprint = take_text(rnp().key_get_fprint, k);
      return out;
    }
  }
  bool signs = false;
  if (status != RNP_SUCCESS || rnp().key_allows_usage(raw_key, "sign", &signs) != RNP_SUCCESS || !signs) {
    return out;  // bad
  }
  out.verdict = signature_verdict::good;
  out.fingerprint = take_text(rnp().key_get_fprint, owner);
  return out;
}

int rank(signature_verdict v) {
  switch (v) {
    case signature_verdict::good: return 0;
    case signature_verdict::bad: return 1;
    case signature_verdict::revoked_key: return 2;
    case signature_verdict::expired_key: return 3;
    case signature_verdict::unknown_key: return 4;
    case signature_verdict::keyring_failed: return 5;
  }
  return 5;
}

// One verification of signature over list with the keys in ffi; issuers
// collects the key IDs of the signatures whose key was not found.
signature_result run_verification(rnp_ffi_t ffi, std::string_view list, std::string_view signature, bool clearsigned,
                                  std::vector<std::string> *issuers) {
  signature_result result;
  input_ptr data = memory_input(clearsigned ? signature : list);
  if (!data) return result;
  input_ptr detached;
  output_ptr text;
  rnp_op_verify_t raw_op = nullptr;
  if (clearsigned) {
    rnp_output_t raw_out = nullptr;
    if (rnp().output_to_memory(&raw_out, list.size() + 1) != RNP_SUCCESS) return result;
    text.reset(raw_out);
    if (rnp().op_verify_create(&raw_op, ffi, data.get(), raw_out) != RNP_SUCCESS) return result;
  } else {
    detached = memory_input(signature);
    if (!detached || rnp().op_verify_detached_create(&raw_op, ffi, data.get(), detached.get()) != RNP_SUCCESS) {
      return result;
    }
  }
  verify_ptr op(raw_op);
  rnp().op_verify_execute(raw_op);  // each signature's status tells
  if (clearsigned) {
    uint8_t *buf = nullptr;
    size_t len = 0;
    if (rnp().output_memory_get_buf(text.get(), &buf, &len, false) != RNP_SUCCESS ||
        std::string_view(reinterpret_cast<const char *>(buf), len) != list) {
      return result;  // the text signed is not the list fetched
    }
  }
  size_t count = 0;
  rnp().op_verify_get_signature_count(raw_op, &count);
  bool any = false;
  for (size_t i = 0; i < count; ++i) {
    rnp_op_verify_signature_t sig = nullptr;
    if (rnp().op_verify_get_signature_at(raw_op, i, &sig) != RNP_SUCCESS) continue;
    judged j = judge(ffi, sig);
    if (issuers && !j.issuer_key_id.empty()) issuers->push_back(std::move(j.issuer_key_id));
    if (!any || rank(j.verdict) < rank(result.verdict)) {
      result.verdict = j.verdict;
      result.fingerprint = std::move(j.fingerprint);
    }
    any = true;
  }
  if (!any) result = signature_result{};
  return result;
}

// Imports the built-in keys that hold one of the key IDs; false when none
// does.
bool import_built_in_keys_for(rnp_ffi_t ffi, const std::vector<std::string> &key_ids) {
  bool imported = false;
  for (std::size_t i = 0; i <= k_built_in_key_count; ++i) {
    const std::string_view bytes =
        i < k_built_in_key_count
            ? std::string_view(reinterpret_cast<const char *>(k_built_in_keys[i].data), k_built_in_keys[i].size)
            : std::string_view(s_extra_built_in_key);
    if (bytes.empty()) continue;
    const std::vector<std::string> ids = scan_key_ids(bytes);
    const bool wanted = std::any_of(ids.begin(), ids.end(), [&](const std::string &id) {
      return std::find(key_ids.begin(), key_ids.end(), id) != key_ids.end();
    });
    if (wanted && import_keys(ffi, bytes)) imported = true;
  }
  return imported;
}

}  // namespace

trusted_keys::trusted_keys() noexcept = default;
trusted_keys::~trusted_keys() {
  if (ffi_) rnp().ffi_destroy(ffi_);  // a context exists only once librnp has been loaded
}

bool trusted_keys::open(bool for_signature) {
  if (ffi_) return true;
  if (!for_signature && !keyring_variable() && user_key_files().empty()) return true;
  if (!load_rnp()) return true;  // nothing can be checked with any key
  ffi_ptr ffi = make_ffi();
  if (!ffi) return true;
  if (!import_user_keys(ffi.get())) return false;
  ffi_ = ffi.release();
  return true;
}

int trusted_keys::read_user_keys() { return open(false) ? 0 : -1; }

signature_result trusted_keys::verify(std::string_view list, std::string_view signature, bool clearsigned) {
  signature_result result;
  if (!open(true)) {
    result.verdict = signature_verdict::keyring_failed;
    return result;
  }
  if (!ffi_) return result;
  std::vector<std::string> issuers;
  result = run_verification(ffi_, list, signature, clearsigned, keyring_variable() ? nullptr : &issuers);
  if (result.verdict == signature_verdict::unknown_key && !issuers.empty() &&
      import_built_in_keys_for(ffi_, issuers)) {
    result = run_verification(ffi_, list, signature, clearsigned, nullptr);
  }
  return result;
}

int check_list_signature(const char *version, const char *list_url, const std::string *list, trusted_keys &keys,
                         verification_record *record) {
  namespace texts = verification_texts;
  auto set_record = [record](const char *text) { std::snprintf(record->text, sizeof record->text, "%s", text); };
  auto unsigned_outcome = [&](const char *text) {
    if (signature_required()) {
      set_error("No signature for %s", list_url);
      return -1;
    }
    set_record(text);
    return 0;
  };
  // Without a list a signature could vouch for nothing: none is asked for.
  if (!list) return unsigned_outcome(texts::k_no_list);

  char sig_url[512];
  char asc_url[512];
  // A mirror that cannot name them fails the call, as for the list.
  if (!release_url(sig_url, sizeof sig_url, "/%s/%s.sig", version, k_sums_name) ||
      !release_url(asc_url, sizeof asc_url, "/%s/%s.asc", version, k_sums_name)) {
    return -1;
  }
  std::string signature;
  long status = 0;
  bool clearsigned = false;
  bool fetched = http_fetch_small_status(sig_url, k_signature_limit, &signature, &status);
  if (!fetched && status == 404) {
    clearsigned = true;
    fetched = http_fetch_small_status(asc_url, k_signature_limit, &signature, &status);
  }
  if (!fetched) return unsigned_outcome(status == 404 ? texts::k_no_signature : texts::k_signature_unavailable);
  if (!openpgp_available()) return unsigned_outcome(texts::k_no_openpgp);

  const signature_result r = keys.verify(*list, signature, clearsigned);
  char keys_dir[1024];
  storage_path(keys_dir, sizeof keys_dir, "keys");
  switch (r.verdict) {
    case signature_verdict::good:
      std::snprintf(record->text, sizeof record->text, "%s%s", texts::k_signed_prefix, r.fingerprint.c_str());
      return 0;
    case signature_verdict::bad:
      set_error("Bad signature on %s", list_url);
      return -1;
    case signature_verdict::unknown_key:
      set_error("%s of %s is signed by an unknown key %s; add its public key to %s", k_sums_name, version,
                r.fingerprint.c_str(), keys_dir);
      return -1;
    case signature_verdict::revoked_key:
      set_error("%s of %s is signed by a revoked key %s", k_sums_name, version, r.fingerprint.c_str());
      return -1;
    case signature_verdict::expired_key:
      set_error("%s of %s is signed by a key %s that had expired at the signature's time", k_sums_name, version,
                r.fingerprint.c_str());
      return -1;
    case signature_verdict::keyring_failed:
      return -1;
  }
  return -1;
}

void testing::set_extra_built_in_key(const char *armored) { s_extra_built_in_key = armored ? armored : ""; }

}  // namespace zel
