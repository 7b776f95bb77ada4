// Checksum lists signed by a releaser: every outcome of the signature step
// end to end through a loopback release server, with throwaway keys that
// gpg makes for this run (none is kept anywhere), the keyrings a user adds,
// the record an installation leaves on its version's directory, and the
// built-in keyring.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <rnp/rnp.h>
#include <rnp/rnp_err.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "core.hpp"
#include "fd_count.hpp"
#include "http_server.hpp"
#include "kestavor-zel.h"
#include "release_keys.hpp"
#include "sha256_hex.hpp"
#include "signature.hpp"
#include "retry_waits.hpp"
#include "storage_root.hpp"
#include "temp_dir.hpp"
#include "testing.hpp"
#include "zip_builder.hpp"

using zel_test::exists;
using zel_test::read_file;
using zel_test::sha256_hex;
using zel_test::write_file;
using zel_test::ZipBuilder;

namespace {

namespace fs = std::filesystem;

constexpr char k_name[] = "node-v20.11.1-win-x64.zip";
constexpr char k_archive_path[] = "/dist/v20.11.1/node-v20.11.1-win-x64.zip";
constexpr char k_sums_path[] = "/dist/v20.11.1/SHASUMS256.txt";
constexpr char k_sig_path[] = "/dist/v20.11.1/SHASUMS256.txt.sig";
constexpr char k_asc_path[] = "/dist/v20.11.1/SHASUMS256.txt.asc";


const std::string k_archive = ZipBuilder().file("node-v20.11.1-win-x64/node.exe", "MZ good").bytes();
const std::string k_list = "0000000000000000000000000000000000000000000000000000000000000000  other.tar.gz\n" +
                           sha256_hex(k_archive) + "  " + k_name + "\n";

// An environment variable set for the owner's lifetime.
class EnvVariable {
 public:
  EnvVariable(const char *name, const std::string &value) : name_(name) {
    if (const char *old = std::getenv(name)) saved_ = old, had_ = true;
    setenv(name, value.c_str(), 1);
  }
  ~EnvVariable() {
    if (had_) {
      setenv(name_, saved_.c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }
  EnvVariable(const EnvVariable &) = delete;
  EnvVariable &operator=(const EnvVariable &) = delete;

 private:
  const char *name_;
  std::string saved_;
  bool had_ = false;
};

// Throwaway OpenPGP keys in a GnuPG home of their own, made once for the
// test program: a good Ed25519 key, RSA and DSA keys, a certification-only
// primary key with an Ed25519 signing subkey, a key that expired a day
// after it was made (with a signature made later), one that has expired
// since it signed, a revoked one and one nobody trusts. gpg-agent is ended
// with the home.
class Keys {
 public:
  Keys() : home_(make_home()) {
    gen("good", "ed25519", "sign");
    gen("rsa", "rsa2048", "sign");
    gen("dsa", "dsa2048", "sign");
    gen("sub", "ed25519", "cert");
    gpg("--quick-add-key " + fingerprint("sub") + " ed25519 sign never");
    gen("expired", "ed25519", "sign", "1y", "20200101T000000");
    gen("lapsed", "ed25519", "sign", "1d", "20200101T000000");
    gen("revoked", "ed25519", "sign");
    gen("stranger", "ed25519", "sign");
    gen("expiredsub", "ed25519", "cert", "never", "20200101T000000");
    gpg("--faked-system-time 20200101T000000! --quick-add-key " + fingerprint("expiredsub") + " ed25519 sign 1y");
    gen("old", "ed25519", "sign", "never", "20170101T000000");
    // A key of fifteen key IDs: more than a built-in key's line to the
    // helper can name.
    gen("many", "ed25519", "cert");
    for (int i = 0; i < 14; ++i) gpg("--quick-add-key " + fingerprint("many") + " ed25519 sign never");
    // A signature two days after the key was made, then the key's
    // expiration cut to a day by a self-signature dated before it; the same
    // for a subkey.
    expired_signature_ = sign_at("expired", "20200103T000000");
    gpg("--faked-system-time 20200101T010000! --quick-set-expire " + fingerprint("expired") + " 1d");
    expired_subkey_signature_ = sign_at("expiredsub", "20200103T000000", subkey_fingerprint("expiredsub") + "!");
    gpg("--faked-system-time 20200101T010000! --quick-set-expire " + fingerprint("expiredsub") + " 1d " +
        subkey_fingerprint("expiredsub"));
    old_sha1_signature_ = sign_at("old", "20180101T000000", "", " --digest-algo SHA1");
    sha1_signature_ = sign_at("good", "", "", " --digest-algo SHA1");
    lapsed_signature_ = sign_at("lapsed", "20200101T010000");
    revoked_signature_ = sign("revoked", k_list, false);
    const std::string rev = home_ + "/openpgp-revocs.d/" + fingerprint("revoked") + ".rev";
    std::string certificate = read_file(rev);
    certificate.replace(certificate.find(":-----BEGIN"), 1, "");
    write_file(home_ + "/revocation", certificate);
    gpg("--import " + home_ + "/revocation");
    // A key that expired, then was given a new expiration: its first copy
    // and a signature made once it was renewed.
    gen("renewed", "ed25519", "sign", "1d", "20200101T000000");
    renewed_expired_copy_ = export_keys("renewed");
    gpg("--quick-set-expire " + fingerprint("renewed") + " never");
    renewed_signature_ = sign("renewed", k_list, false);
    trusted_ = export_keys("good rsa dsa sub expired lapsed revoked expiredsub old");
  }
  ~Keys() {
    std::system(("GNUPGHOME=" + home_ + " gpgconf --kill gpg-agent >/dev/null 2>&1").c_str());
    zel_test::remove_tree(home_);
  }

  // The armored public keys of the given names, separated by spaces.
  std::string export_keys(const std::string &names) {
    std::string emails;
    std::istringstream in(names);
    for (std::string n; in >> n;) emails += " '<" + n + "@test>'";
    gpg("--armor --export" + emails + " >" + home_ + "/export");
    return read_file(home_ + "/export");
  }
  std::string fingerprint(const std::string &who) {
    gpg("--with-colons --list-keys '<" + who + "@test>' >" + home_ + "/colons");
    std::istringstream in(read_file(home_ + "/colons"));
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("fpr:", 0) == 0) return line.substr(12, 40);
    }
    return {};
  }
  // The fingerprint of the (last) subkey of who.
  std::string subkey_fingerprint(const std::string &who = "sub") {
    gpg("--with-colons --list-keys '<" + who + "@test>' >" + home_ + "/colons");
    std::istringstream in(read_file(home_ + "/colons"));
    std::string last;
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("fpr:", 0) == 0) last = line.substr(12, 40);
    }
    return last;
  }
  // Signatures of k_list made before the keys' states changed.
  // A detached binary signature (or a clearsigned text) of text by who.
  std::string sign(const std::string &who, const std::string &text, bool clearsigned, const std::string &key = "") {
    write_file(home_ + "/text", text);
    gpg("-u " + (key.empty() ? "'<" + who + "@test>'" : key + "!") + (clearsigned ? " --clearsign" : " --detach-sign") +
        " -o " + home_ + "/signed " + home_ + "/text");
    return read_file(home_ + "/signed");
  }

  // A detached signature of k_list by who (or the key given) at the time
  // given (now when empty), with more options.
  std::string sign_at(const std::string &who, const std::string &at, const std::string &key = "",
                      const std::string &options = "") {
    write_file(home_ + "/text", k_list);
    gpg((at.empty() ? "" : "--faked-system-time " + at + "! ") + "-u " + (key.empty() ? "'<" + who + "@test>'" : key) +
        options + " --detach-sign -o " + home_ + "/signed " + home_ + "/text");
    return read_file(home_ + "/signed");
  }

  const std::string &trusted() const { return trusted_; }
  std::string expired_signature_, lapsed_signature_, revoked_signature_, expired_subkey_signature_,
      old_sha1_signature_, sha1_signature_, renewed_expired_copy_, renewed_signature_;

 private:
  static std::string make_home() {
    char path[] = "/tmp/zel-gpg.XXXXXX";  // short: gpg-agent's socket lives here
    if (!mkdtemp(path)) std::abort();
    return path;
  }
  void gpg(const std::string &args) {
    const std::string cmd = "GNUPGHOME=" + home_ +
                            " gpg --batch --yes --quiet --no-tty --pinentry-mode loopback --passphrase '' " + args +
                            " 2>>" + home_ + "/log";
    if (std::system(cmd.c_str()) != 0) {
      ADD_FAILURE() << cmd << "\n" << read_file(home_ + "/log");
    }
  }
  void gen(const std::string &who, const std::string &algo, const std::string &usage, const std::string &expiry = "never",
           const std::string &at = "") {
    gpg((at.empty() ? "" : "--faked-system-time " + at + "! ") + "--quick-gen-key '" + who + " <" + who +
        "@test>' " + algo + " " + usage + " " + expiry);
  }

  std::string home_;
  std::string trusted_;
};

Keys &keys() {
  static Keys k;
  return k;
}


// The host's own use of librnp, as a program that links it does: a context
// made before the library checks anything, keys imported into it and
// detached signatures verified with them.
class HostRnp {
 public:
  HostRnp() { EXPECT_EQ(rnp_ffi_create(&ffi_, "GPG", "GPG"), RNP_SUCCESS); }
  ~HostRnp() { rnp_ffi_destroy(ffi_); }
  HostRnp(const HostRnp &) = delete;
  HostRnp &operator=(const HostRnp &) = delete;

  bool import(const std::string &keys) {
    rnp_input_t in = nullptr;
    if (rnp_input_from_memory(&in, reinterpret_cast<const uint8_t *>(keys.data()), keys.size(), false) != RNP_SUCCESS) {
      return false;
    }
    const bool ok = rnp_import_keys(ffi_, in, RNP_LOAD_SAVE_PUBLIC_KEYS, nullptr) == RNP_SUCCESS;
    rnp_input_destroy(in);
    return ok;
  }
  // The primary keys' fingerprints, separated by spaces.
  std::string primary_fingerprints() {
    std::string out;
    rnp_identifier_iterator_t it = nullptr;
    if (rnp_identifier_iterator_create(ffi_, &it, "fingerprint") != RNP_SUCCESS) return out;
    const char *fpr = nullptr;
    while (rnp_identifier_iterator_next(it, &fpr) == RNP_SUCCESS && fpr) {
      rnp_key_handle_t key = nullptr;
      bool sub = true;
      if (rnp_locate_key(ffi_, "fingerprint", fpr, &key) == RNP_SUCCESS && key && rnp_key_is_sub(key, &sub) == RNP_SUCCESS &&
          !sub) {
        out += (out.empty() ? "" : " ") + std::string(fpr);
      }
      rnp_key_handle_destroy(key);
    }
    rnp_identifier_iterator_destroy(it);
    return out;
  }
  bool verifies(const std::string &text, const std::string &signature) {
    rnp_input_t data = nullptr, sig = nullptr;
    rnp_op_verify_t op = nullptr;
    rnp_input_from_memory(&data, reinterpret_cast<const uint8_t *>(text.data()), text.size(), false);
    rnp_input_from_memory(&sig, reinterpret_cast<const uint8_t *>(signature.data()), signature.size(), false);
    const bool ok = rnp_op_verify_detached_create(&op, ffi_, data, sig) == RNP_SUCCESS &&
                    rnp_op_verify_execute(op) == RNP_SUCCESS;
    rnp_op_verify_destroy(op);
    rnp_input_destroy(sig);
    rnp_input_destroy(data);
    return ok;
  }

 private:
  rnp_ffi_t ffi_ = nullptr;
};

// Whether the process pid has been reaped: no zombie is left of it.
bool reaped(pid_t pid) {
  errno = 0;
  return pid > 0 && waitpid(pid, nullptr, WNOHANG) == -1 && errno == ECHILD &&
         !fs::exists("/proc/" + std::to_string(pid));
}

struct Answer {
  int status = 404;
  std::string body;
};

// A release server whose answers each test sets path by path, and a storage
// root whose R/keys trusts the throwaway keys.
class SignatureTest : public zel_test::StorageRootTest {
 protected:
  // The retries' waits are recorded, never slept through.
  zel_test::RecordedWaits waits_;

  void SetUp() override {
    keys();  // made before the server runs
    StorageRootTest::SetUp();
    server_.routes().Get(".*", [this](const httplib::Request &req, httplib::Response &res) {
      std::lock_guard<std::mutex> lock(mutex_);
      paths_.push_back(req.path);
      const Answer a = answers_.count(req.path) ? answers_[req.path] : Answer{};
      res.status = a.status;
      res.set_content(a.body, "application/octet-stream");
    });
    server_.start();
    zel::testing::set_release_base_url(server_.url().c_str());
    serve(k_archive_path, k_archive);
    serve(k_sums_path, k_list);
    fs::create_directories(root("keys"));
    write_file(root("keys/test.asc"), keys().trusted());
  }
  void TearDown() override {
    zel::testing::set_release_base_url(nullptr);
    zel::testing::set_extended_attributes_unsupported(false);
    zel::testing::set_extra_built_in_key(nullptr);
    zel::testing::set_verifier_path(nullptr);
    zel::testing::set_verifier_time_limit(0);
    StorageRootTest::TearDown();
  }

  void serve(const std::string &path, const std::string &body, int status = 200) {
    std::lock_guard<std::mutex> lock(mutex_);
    answers_[path] = Answer{status, body};
  }
  void unserve(const std::string &path) {
    std::lock_guard<std::mutex> lock(mutex_);
    answers_.erase(path);
  }
  std::vector<std::string> paths() {
    std::lock_guard<std::mutex> lock(mutex_);
    return paths_;
  }
  void clear_paths() {
    std::lock_guard<std::mutex> lock(mutex_);
    paths_.clear();
  }
  std::string version_dir() const { return root("versions/v20.11.1"); }
  std::string archive() const { return root("downloads/") + k_name; }
  std::string list_url() const { return server_.url() + k_sums_path; }
  // The verification record of the installed version, "" when none.
  std::string record() const {
    char value[256];
    const ssize_t n = getxattr(version_dir().c_str(), zel::k_verified_attribute, value, sizeof value);
    return n > 0 ? std::string(value, static_cast<std::size_t>(n)) : std::string();
  }
  void reset_install() {
    fs::remove_all(version_dir());
    fs::remove(archive());
    clear_paths();
  }
  static std::string signed_by(const std::string &fingerprint) {
    return std::string(zel::verification_texts::k_signed_prefix) + fingerprint;
  }

  zel_test::HttpServer server_;
  std::mutex mutex_;
  std::map<std::string, Answer> answers_;
  std::vector<std::string> paths_;
};

TEST_F(SignatureTest, ASignatureByATrustedKeyVerifiesTheListAndIsRecorded) {
  Keys &k = keys();
  const struct {
    const char *what;
    std::string sig;  // "" for 404
    std::string asc;
    std::string signer;
    std::vector<std::string> asked;  // after the list
  } rows[] = {
      {"detached, Ed25519", k.sign("good", k_list, false), "", k.fingerprint("good"), {k_sig_path}},
      {"detached and armored", k.sign_at("good", "", "", " --armor"), "", k.fingerprint("good"), {k_sig_path}},
      {"detached, RSA", k.sign("rsa", k_list, false), "", k.fingerprint("rsa"), {k_sig_path}},
      {"detached, DSA", k.sign("dsa", k_list, false), "", k.fingerprint("dsa"), {k_sig_path}},
      {"signing subkey, recorded by its primary key", k.sign("sub", k_list, false, k.subkey_fingerprint()), "",
       k.fingerprint("sub"), {k_sig_path}},
      {"clearsigned only", "", k.sign("good", k_list, true), k.fingerprint("good"), {k_sig_path, k_asc_path}},
      {"both: the detached one counts", k.sign("rsa", k_list, false), "not even a signature",
       k.fingerprint("rsa"), {k_sig_path}},
      {"one good signature among others", k.sign("stranger", k_list, false) + k.sign("rsa", k_list + "x", false) +
       k.sign("good", k_list, false), "", k.fingerprint("good"), {k_sig_path}},
      {"SHA-1, made before 2019-01-19", k.old_sha1_signature_, "", k.fingerprint("old"), {k_sig_path}},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.what);
    reset_install();
    row.sig.empty() ? unserve(k_sig_path) : serve(k_sig_path, row.sig);
    row.asc.empty() ? unserve(k_asc_path) : serve(k_asc_path, row.asc);
    zel::set_error("%s", "earlier failure");
    ASSERT_EQ(zel_install("20.11.1", nullptr, nullptr), 0) << zel_last_error();
    EXPECT_EQ(read_file(version_dir() + "/node.exe"), "MZ good");
    EXPECT_EQ(record(), signed_by(row.signer));
    EXPECT_STREQ(zel_last_error(), "earlier failure");
    std::vector<std::string> expected{k_sums_path};
    expected.insert(expected.end(), row.asked.begin(), row.asked.end());
    expected.push_back(k_archive_path);
    EXPECT_EQ(paths(), expected);
  }
}

// A signature that cannot be trusted stops the installation before the
// archive is asked for, and leaves a kept archive as it was.
TEST_F(SignatureTest, AnUntrustedSignatureFailsBeforeTheArchiveIsTouched) {
  Keys &k = keys();
  const std::string bad = "Bad signature on " + list_url();
  const std::string keys_dir = root("keys");
  const struct {
    const char *what;
    std::string sig;  // "" for 404
    std::string asc;
    std::string message;
  } rows[] = {
      {"a changed list under a good signature", k.sign("good", k_list + "x", false), "", bad},
      {"a clearsigned text other than the list", "", k.sign("good", k_list + "x", true), bad},
      {"a damaged signature", "\x89\x01\x02garbage", "", bad},
      {"an HTML page for a signature", "<html>sign in</html>", "", bad},
      {"an unknown key", k.sign("stranger", k_list, false), "",
       "SHASUMS256.txt of v20.11.1 is signed by an unknown key " + k.fingerprint("stranger") +
           "; add its public key to " + keys_dir},
      {"a revoked key", k.revoked_signature_, "",
       "SHASUMS256.txt of v20.11.1 is signed by a revoked key " + k.fingerprint("revoked")},
      {"a key expired at the signature's time", k.expired_signature_, "",
       "SHASUMS256.txt of v20.11.1 is signed by a key " + k.fingerprint("expired") +
           " that had expired at the signature's time"},
      {"a subkey expired at the signature's time", k.expired_subkey_signature_, "",
       "SHASUMS256.txt of v20.11.1 is signed by a key " + k.subkey_fingerprint("expiredsub") +
           " that had expired at the signature's time"},
      {"SHA-1, made now", k.sha1_signature_, "", bad},
      {"a bad signature beside an unknown key's", k.sign("stranger", k_list, false) + k.sign("good", k_list + "x", false),
       "", bad},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.what);
    row.sig.empty() ? unserve(k_sig_path) : serve(k_sig_path, row.sig);
    row.asc.empty() ? unserve(k_asc_path) : serve(k_asc_path, row.asc);
    for (const bool kept : {false, true}) {
      SCOPED_TRACE(kept ? "kept archive" : "fresh");
      reset_install();
      if (kept) write_file(archive(), "kept bytes");
      EXPECT_EQ(zel_install("20.11.1", nullptr, nullptr), -1);
      EXPECT_EQ(zel_last_error(), row.message);
      EXPECT_FALSE(exists(version_dir()));
      if (kept) {
        EXPECT_EQ(read_file(archive()), "kept bytes");
      } else {
        EXPECT_FALSE(exists(archive()));
      }
      const auto asked = paths();
      EXPECT_EQ(std::count(asked.begin(), asked.end(), std::string(k_archive_path)), 0);
    }
  }
}

// A key that has expired since it signed still verifies what it signed.
TEST_F(SignatureTest, AKeyExpiredSinceItSignedStillCounts) {
  serve(k_sig_path, keys().lapsed_signature_);
  ASSERT_EQ(zel_install("20.11.1", nullptr, nullptr), 0) << zel_last_error();
  EXPECT_EQ(record(), signed_by(keys().fingerprint("lapsed")));
}

// Through a mirror, the signatures come from the mirror, as the list does.
TEST_F(SignatureTest, TheSignaturesComeFromTheMirror) {
  EnvVariable mirror("KESTAVOR_ZEL_MIRROR", server_.url() + "/mirrors/node");
  serve("/mirrors/node/v20.11.1/node-v20.11.1-win-x64.zip", k_archive);
  serve("/mirrors/node/v20.11.1/SHASUMS256.txt", k_list);
  serve("/mirrors/node/v20.11.1/SHASUMS256.txt.asc", keys().sign("good", k_list, true));
  serve(k_sig_path, "a signature the mirror must not be trusted for");
  ASSERT_EQ(zel_install("20.11.1", nullptr, nullptr), 0) << zel_last_error();
  EXPECT_EQ(record(), signed_by(keys().fingerprint("good")));
  EXPECT_EQ(paths(), (std::vector<std::string>{"/mirrors/node/v20.11.1/SHASUMS256.txt",
                                               "/mirrors/node/v20.11.1/SHASUMS256.txt.sig",
                                               "/mirrors/node/v20.11.1/SHASUMS256.txt.asc",
                                               "/mirrors/node/v20.11.1/node-v20.11.1-win-x64.zip"}));
}

TEST_F(SignatureTest, UnsignedListsInstallAsBeforeAndSaySo) {
  std::string oversized(zel::k_signature_limit + 1, 'x');
  const struct {
    const char *what;
    Answer sig, asc;
    std::string record;
  } rows[] = {
      {"neither published", {404, ""}, {404, ""}, zel::verification_texts::k_no_signature},
      {"the detached one fails otherwise", {500, "oops"}, {200, "never asked"},
       zel::verification_texts::k_signature_unavailable},
      {"the detached one over 64 KiB", {200, oversized}, {404, ""}, zel::verification_texts::k_signature_unavailable},
      {"the clearsigned one fails", {404, ""}, {503, ""}, zel::verification_texts::k_signature_unavailable},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.what);
    reset_install();
    serve(k_sig_path, row.sig.body, row.sig.status);
    serve(k_asc_path, row.asc.body, row.asc.status);
    ASSERT_EQ(zel_install("20.11.1", nullptr, nullptr), 0) << zel_last_error();
    EXPECT_EQ(record(), row.record);
    const auto asked = paths();
    // A 503 is asked again as any request is (four attempts in all); the
    // clearsigned copy is asked for only when the detached one is 404.
    const long asc_asked = row.sig.status != 404 ? 0 : row.asc.status == 503 ? 4 : 1;
    EXPECT_EQ(std::count(asked.begin(), asked.end(), std::string(k_asc_path)), asc_asked);
    EXPECT_EQ(std::count(asked.begin(), asked.end(), std::string(k_sig_path)), row.sig.status == 500 ? 4 : 1);
  }

  // Without a list no signature is asked for.
  reset_install();
  unserve(k_sums_path);
  serve(k_sig_path, keys().sign("good", k_list, false));
  ASSERT_EQ(zel_install("20.11.1", nullptr, nullptr), 0) << zel_last_error();
  EXPECT_EQ(record(), zel::verification_texts::k_no_list);
  EXPECT_EQ(paths(), (std::vector<std::string>{k_sums_path, k_archive_path}));
}

TEST_F(SignatureTest, RequiringASignatureRefusesEverythingUnsigned) {
  EnvVariable require(zel::k_require_signature_variable, "1");
  const std::string message = "No signature for " + list_url();
  for (const bool listed : {true, false}) {
    SCOPED_TRACE(listed ? "a list without signature" : "no list");
    listed ? serve(k_sums_path, k_list) : unserve(k_sums_path);
    for (const bool kept : {false, true}) {
      reset_install();
      if (kept) write_file(archive(), k_archive);
      EXPECT_EQ(zel_install("20.11.1", nullptr, nullptr), -1);
      EXPECT_EQ(zel_last_error(), message);
      EXPECT_FALSE(exists(version_dir()));
      EXPECT_EQ(exists(archive()), kept);
    }
  }
  serve(k_sums_path, k_list);
  serve(k_sig_path, keys().sign("good", k_list, false));
  reset_install();
  ASSERT_EQ(zel_install("20.11.1", nullptr, nullptr), 0) << zel_last_error();
  EXPECT_EQ(record(), signed_by(keys().fingerprint("good")));
}

TEST_F(SignatureTest, TheKeyringVariableAndRKeysEachTrustAKey) {
  Keys &k = keys();
  fs::remove(root("keys/test.asc"));
  serve(k_sig_path, k.sign("good", k_list, false));
  // Trusted by nothing at first: not among the built-in keys.
  EXPECT_EQ(zel_install("20.11.1", nullptr, nullptr), -1);
  EXPECT_NE(std::string(zel_last_error()).find("unknown key " + k.fingerprint("good")), std::string::npos);

  // KESTAVOR_ZEL_KEYRING alone.
  write_file(tmp_ / "ring.asc", k.export_keys("good"));
  {
    EnvVariable ring(zel::k_keyring_variable, tmp_ / "ring.asc");
    reset_install();
    ASSERT_EQ(zel_install("20.11.1", nullptr, nullptr), 0) << zel_last_error();
    EXPECT_EQ(record(), signed_by(k.fingerprint("good")));

    // R/keys adds to it.
    serve(k_sig_path, k.sign("rsa", k_list, false));
    reset_install();
    EXPECT_EQ(zel_install("20.11.1", nullptr, nullptr), -1);
    write_file(root("keys/rsa.asc"), k.export_keys("rsa"));
    reset_install();
    ASSERT_EQ(zel_install("20.11.1", nullptr, nullptr), 0) << zel_last_error();
    EXPECT_EQ(record(), signed_by(k.fingerprint("rsa")));
  }
  // R/keys alone.
  reset_install();
  ASSERT_EQ(zel_install("20.11.1", nullptr, nullptr), 0) << zel_last_error();
  EXPECT_EQ(record(), signed_by(k.fingerprint("rsa")));
}

// A signature by a built-in key, the one the benchmark's seam adds to them:
// trusted with no key of the user's, and not once KESTAVOR_ZEL_KEYRING
// replaces the built-in keys.
TEST_F(SignatureTest, TheBuiltInKeysAreTrustedUnlessTheKeyringVariableReplacesThem) {
  Keys &k = keys();
  fs::remove(root("keys/test.asc"));
  zel::testing::set_extra_built_in_key(k.export_keys("sub").c_str());
  serve(k_sig_path, k.sign("sub", k_list, false, k.subkey_fingerprint()));
  EXPECT_EQ(zel_install("20.11.1", nullptr, nullptr), 0) << zel_last_error();
  EXPECT_EQ(record(), signed_by(k.fingerprint("sub")));

  write_file(tmp_ / "ring.asc", k.export_keys("good"));
  EnvVariable ring(zel::k_keyring_variable, tmp_ / "ring.asc");
  reset_install();
  EXPECT_EQ(zel_install("20.11.1", nullptr, nullptr), -1);
  EXPECT_EQ(zel_last_error(), "SHASUMS256.txt of v20.11.1 is signed by an unknown key " + k.subkey_fingerprint() +
                                  "; add its public key to " + root("keys"));
}

// A keyring that cannot be used fails every installation, signed or not,
// naming the file, before anything is asked of the server.
TEST_F(SignatureTest, AnUnusableKeyringFailsEachInstallationNamingTheFile) {
  write_file(tmp_ / "garbage.asc", "-----BEGIN PGP PUBLIC KEY BLOCK-----\n\nAAAA\n-----END PGP PUBLIC KEY BLOCK-----\n");
  const std::string missing = tmp_ / "missing.asc";
  const std::string garbage = tmp_ / "garbage.asc";
  const struct {
    const char *what;
    std::string variable;  // "" for none
    std::string in_keys;   // written as R/keys/extra.asc when not empty
    std::string message;
  } rows[] = {
      {"a missing keyring file", missing, "", "Cannot read keyring " + missing},
      {"a directory as keyring", tmp_.path(), "", "Cannot read keyring " + tmp_.path()},
      {"a malformed keyring file", garbage, "", "Malformed keyring " + garbage},
      {"a malformed file in R/keys", "", "not a key", "Malformed keyring " + root("keys/extra.asc")},
      {"a signature in R/keys, no key", "", keys().sign("good", k_list, false),
       "Malformed keyring " + root("keys/extra.asc")},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.what);
    std::unique_ptr<EnvVariable> ring;
    if (!row.variable.empty()) ring = std::make_unique<EnvVariable>(zel::k_keyring_variable, row.variable);
    if (!row.in_keys.empty()) write_file(root("keys/extra.asc"), row.in_keys);
    for (const bool signed_list : {true, false}) {
      signed_list ? serve(k_sig_path, keys().sign("good", k_list, false)) : unserve(k_sig_path);
      reset_install();
      EXPECT_EQ(zel_install("20.11.1", nullptr, nullptr), -1);
      EXPECT_EQ(zel_last_error(), row.message);
      EXPECT_TRUE(paths().empty());
    }
    fs::remove(root("keys/extra.asc"));
  }
}

TEST_F(SignatureTest, AFileSystemWithoutUserAttributesKeepsNoRecord) {
  serve(k_sig_path, keys().sign("good", k_list, false));
  zel::testing::set_extended_attributes_unsupported(true);
  ASSERT_EQ(zel_install("20.11.1", nullptr, nullptr), 0) << zel_last_error();
  EXPECT_EQ(record(), "");
}

// librnp reports failures on the standard streams of its own accord, and
// closes the standard error it was given when a context goes away. A host
// that uses librnp itself, with a context made before the installations,
// sees none of it: nothing on its standard streams, its descriptor 2 still
// the one it opened, its own librnp working after, also once it has loaded
// and unloaded the shipped library. A failing check leaves no descriptor
// behind.
TEST_F(SignatureTest, AHostUsingLibrnpItselfKeepsItsStreamsAndItsLibrnp) {
  Keys &k = keys();
  HostRnp host;
  ASSERT_TRUE(host.import(k.export_keys("good")));
  const std::string host_signature = k.sign("good", "the host's own text", false);
  ASSERT_TRUE(host.verifies("the host's own text", host_signature));

  std::fflush(stderr);
  std::fflush(stdout);
  const std::string captured = tmp_ / "streams";
  const int saved_err = dup(2);
  const int saved_out = dup(1);
  const int sink = open(captured.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  dup2(sink, 2);
  dup2(sink, 1);
  struct stat before{};
  fstat(2, &before);
  bool no_fd = true;
  // Armor whose padding is wrong and a key cut short make librnp complain.
  const std::string cut_key = k.export_keys("good").substr(0, 200) + "\n-----END PGP PUBLIC KEY BLOCK-----\n";
  const std::string failing[] = {k.sign("good", k_list + "x", false), "\x89\x01\x02garbage", k.revoked_signature_,
                                 k.expired_signature_, k.sign("stranger", k_list, false),
                                 "-----BEGIN PGP SIGNATURE-----\n\niQ=A=\n-----END PGP SIGNATURE-----\n"};
  for (const auto &sig : failing) {
    serve(k_sig_path, sig);
    reset_install();
    no_fd = zel_test::leaves_no_fd([] { zel_install("20.11.1", nullptr, nullptr); }) && no_fd;
  }
  for (const std::string &ring : {cut_key, std::string("-----BEGIN PGP PUBLIC KEY BLOCK-----\n\nmQ=A\n")}) {
    write_file(root("keys/extra.asc"), ring);
    reset_install();
    no_fd = zel_test::leaves_no_fd([] { EXPECT_EQ(zel_install("20.11.1", nullptr, nullptr), -1); }) && no_fd;
  }
  fs::remove(root("keys/extra.asc"));

  // The shipped library's loopback copy, loaded, used and unloaded.
  {
    EnvVariable mirror("KESTAVOR_ZEL_MIRROR", server_.url() + "/dist");
    // Unloaded for real except under AddressSanitizer, whose leak check
    // would take the C++ runtime's emergency pool, linked into the library,
    // for a leak once its module is gone.
#if defined(__SANITIZE_ADDRESS__)
    const int keep = RTLD_NODELETE;
#else
    const int keep = 0;
#endif
    void *lib = dlopen(ZEL_LOOPBACK_LIBRARY, RTLD_NOW | RTLD_LOCAL | keep);
    ASSERT_NE(lib, nullptr) << dlerror();
    auto init = reinterpret_cast<int (*)(const char *)>(dlsym(lib, "zel_init"));
    auto install = reinterpret_cast<int (*)(const char *, zel_progress_cb, void *)>(dlsym(lib, "zel_install"));
    ASSERT_TRUE(init && install);
    const std::string other_root = tmp_ / "shipped-root";
    init(other_root.c_str());
    serve(k_sig_path, "\x89\x01\x02garbage");
    EXPECT_EQ(install("20.11.1", nullptr, nullptr), -1);
    fs::create_directories(other_root + "/keys");
    write_file(other_root + "/keys/test.asc", keys().trusted());
    serve(k_sig_path, k.sign("good", k_list, false));
    EXPECT_EQ(install("20.11.1", nullptr, nullptr), 0);
    EXPECT_TRUE(fs::exists(other_root + "/versions/v20.11.1/node.exe"));
    dlclose(lib);
  }

  std::fflush(stderr);
  std::fflush(stdout);
  struct stat after{};
  const bool still_open = fstat(2, &after) == 0;
  dup2(saved_err, 2);
  dup2(saved_out, 1);
  close(saved_err);
  close(saved_out);
  close(sink);
  EXPECT_EQ(read_file(captured), "");
  EXPECT_TRUE(still_open);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_dev, before.st_dev);
  EXPECT_TRUE(no_fd);
  // The host's librnp goes on working: the same context, and a new one.
  EXPECT_TRUE(host.verifies("the host's own text", host_signature));
  EXPECT_FALSE(host.verifies("another text", host_signature));
  HostRnp fresh;
  ASSERT_TRUE(fresh.import(k.export_keys("rsa")));
  EXPECT_EQ(fresh.primary_fingerprints(), k.fingerprint("rsa"));
}

// Every signature is judged against every trusted key its issuer names,
// built-in and the user's alike: a signature that fails by a key in R/keys
// hides none that a built-in key made, and an old copy of a built-in key
// in R/keys is one key with the built-in copy.
TEST_F(SignatureTest, OneGoodSignatureByABuiltInKeySufficesWhateverTheUsersKeysSay) {
  Keys &k = keys();
  write_file(root("keys/test.asc"), k.export_keys("good revoked expired"));
  zel::testing::set_extra_built_in_key(k.export_keys("sub").c_str());
  const std::string by_built_in = k.sign("sub", k_list, false, k.subkey_fingerprint());
  const struct {
    const char *what;
    std::string sig;
  } rows[] = {
      {"a revoked key's signature first", k.revoked_signature_ + by_built_in},
      {"a revoked key's signature after", by_built_in + k.revoked_signature_},
      {"a signature that does not verify", k.sign("good", k_list + "x", false) + by_built_in},
      {"an expired key's signature", k.expired_signature_ + by_built_in},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.what);
    reset_install();
    serve(k_sig_path, row.sig);
    ASSERT_EQ(zel_install("20.11.1", nullptr, nullptr), 0) << zel_last_error();
    EXPECT_EQ(record(), signed_by(k.fingerprint("sub")));
  }

  // The copy in R/keys had expired when the key signed; the built-in one
  // was renewed.
  write_file(root("keys/renewed.asc"), k.renewed_expired_copy_);
  serve(k_sig_path, k.renewed_signature_);
  reset_install();
  EXPECT_EQ(zel_install("20.11.1", nullptr, nullptr), -1);
  EXPECT_EQ(zel_last_error(), "SHASUMS256.txt of v20.11.1 is signed by a key " + k.fingerprint("renewed") +
                                  " that had expired at the signature's time");
  zel::testing::set_extra_built_in_key(k.export_keys("renewed").c_str());
  reset_install();
  ASSERT_EQ(zel_install("20.11.1", nullptr, nullptr), 0) << zel_last_error();
  EXPECT_EQ(record(), signed_by(k.fingerprint("renewed")));
}

// A built-in key of more key IDs than its line to the helper can name is
// passed over, as one of none is: it costs no other key its verdict.
TEST_F(SignatureTest, ABuiltInKeyOfMoreKeyIdsThanTheHelperTakesIsPassedOver) {
  Keys &k = keys();
  write_file(root("keys/test.asc"), k.export_keys("good"));
  zel::testing::set_extra_built_in_key(k.export_keys("many").c_str());
  serve(k_sig_path, k.sign("good", k_list, false));
  ASSERT_EQ(zel_install("20.11.1", nullptr, nullptr), 0) << zel_last_error();
  EXPECT_EQ(record(), signed_by(k.fingerprint("good")));
}

// The verdict is read from the helper, never from its exit status: a host
// that ignores SIGCHLD (its children are reaped by the kernel) or reaps
// every child in its own handler gets the same verdicts.
void reap_every_child(int) {
  const int saved = errno;
  while (waitpid(-1, nullptr, WNOHANG) > 0) {
  }
  errno = saved;
}
TEST_F(SignatureTest, AHostThatIgnoresOrReapsItsChildrenGetsTheSameVerdicts) {
  Keys &k = keys();
  const struct {
    const char *what;
    void (*handler)(int);
  } rows[] = {{"SIGCHLD ignored", SIG_IGN}, {"a handler that reaps every child", reap_every_child}};
  // gpg runs before the host's handlers change: system() needs its child.
  const std::string good = k.sign("good", k_list, false);
  const std::string changed = k.sign("good", k_list + "x", false);
  const std::string good_key = k.export_keys("good");
  const std::string signer = k.fingerprint("good");
  for (const auto &row : rows) {
    SCOPED_TRACE(row.what);
    struct sigaction action{}, old{};
    action.sa_handler = row.handler;
    action.sa_flags = SA_RESTART;
    sigaction(SIGCHLD, &action, &old);
    for (const bool user_keys : {true, false}) {
      SCOPED_TRACE(user_keys ? "with R/keys" : "built-in keys only");
      if (!user_keys) {
        fs::remove(root("keys/test.asc"));
        zel::testing::set_extra_built_in_key(good_key.c_str());
      }
      serve(k_sig_path, good);
      reset_install();
      EXPECT_EQ(zel_install("20.11.1", nullptr, nullptr), 0) << zel_last_error();
      EXPECT_EQ(record(), signed_by(signer));
      serve(k_sig_path, changed);
      reset_install();
      EXPECT_EQ(zel_install("20.11.1", nullptr, nullptr), -1);
      EXPECT_EQ(zel_last_error(), "Bad signature on " + list_url());
      EXPECT_TRUE(reaped(zel::testing::last_verifier_pid()));
    }
    sigaction(SIGCHLD, &old, nullptr);
    write_file(root("keys/test.asc"), k.trusted());
    zel::testing::set_extra_built_in_key(nullptr);
  }
}

// Without a helper that can run (none at its place, or one that cannot load
// librnp) the list is checked by SHA-256 alone and the record says why,
// unless a signature is required.
TEST_F(SignatureTest, WithoutAVerifierOrItsLibrnpTheArchiveIsCheckedBySha256AloneUnlessRequired) {
  serve(k_sig_path, keys().sign("good", k_list, false));
  const std::string absent = tmp_ / "absent";
  const std::string no_librnp = tmp_ / "no-librnp";
  write_file(no_librnp, "#!/bin/sh\nexit 127\n");  // the dynamic loader's status
  chmod(no_librnp.c_str(), 0755);
  const struct {
    const char *what;
    std::string helper;
    std::string record;
    std::string required;
  } rows[] = {
      {"no verifier", absent, zel::verification_texts::k_no_verifier, "No signature check possible: no verifier at " + absent},
      {"no librnp", no_librnp, zel::verification_texts::k_no_openpgp, "No signature for " + list_url()},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.what);
    zel::testing::set_verifier_path(row.helper.c_str());
    for (const bool user_keys : {true, false}) {
      SCOPED_TRACE(user_keys ? "with R/keys" : "built-in keys only");
      if (!user_keys) fs::remove(root("keys/test.asc"));
      reset_install();
      ASSERT_EQ(zel_install("20.11.1", nullptr, nullptr), 0) << zel_last_error();
      EXPECT_EQ(record(), row.record);
      EnvVariable require(zel::k_require_signature_variable, "1");
      reset_install();
      EXPECT_EQ(zel_install("20.11.1", nullptr, nullptr), -1);
      EXPECT_EQ(zel_last_error(), row.required);
      EXPECT_FALSE(exists(version_dir()));
    }
    write_file(root("keys/test.asc"), keys().trusted());
  }
}

// A helper that hangs is killed at the time limit and reaped, and the
// installation fails before the archive is asked for; with keys of the
// user's it fails while they are judged, before any request.
TEST_F(SignatureTest, AVerifierThatHangsIsKilledAndFailsTheInstallation) {
  zel::testing::set_verifier_time_limit(0.2);
  const std::string hang = tmp_ / "hang";
  write_file(hang, "#!/bin/sh\nexec /bin/sleep 1000\n");
  chmod(hang.c_str(), 0755);
  zel::testing::set_verifier_path(hang.c_str());
  serve(k_sig_path, keys().sign("good", k_list, false));
  for (const bool user_keys : {true, false}) {
    SCOPED_TRACE(user_keys ? "with R/keys" : "built-in keys only");
    if (!user_keys) fs::remove(root("keys/test.asc"));
    reset_install();
    EXPECT_TRUE(zel_test::leaves_no_fd([] { EXPECT_EQ(zel_install("20.11.1", nullptr, nullptr), -1); }));
    EXPECT_STREQ(zel_last_error(), "Signature check failed: the verifier timed out");
    EXPECT_TRUE(reaped(zel::testing::last_verifier_pid()));
    EXPECT_FALSE(exists(version_dir()));
    const auto asked = paths();
    EXPECT_EQ(asked.empty(), user_keys);
    EXPECT_EQ(std::count(asked.begin(), asked.end(), std::string(k_archive_path)), 0);
  }
}

TEST(BuiltInKeyring, EveryKeyLoadsUnderTheFingerprintItIsNamedBy) {
  ASSERT_EQ(zel::k_built_in_key_count, 29u);
  std::size_t on_disk = 0;
  for (const auto &e : fs::directory_iterator(std::string(ZEL_SOURCE_DIR) + "/data/release-keys")) {
    on_disk += e.path().extension() == ".asc";
  }
  EXPECT_EQ(on_disk, zel::k_built_in_key_count);
  for (std::size_t i = 0; i < zel::k_built_in_key_count; ++i) {
    const zel::built_in_key &key = zel::k_built_in_keys[i];
    SCOPED_TRACE(key.fingerprint);
    const std::string_view bytes(reinterpret_cast<const char *>(key.data), key.size);
    HostRnp rnp;
    ASSERT_TRUE(rnp.import(std::string(bytes)));
    EXPECT_EQ(rnp.primary_fingerprints(), key.fingerprint);
    EXPECT_EQ(bytes, read_file(std::string(ZEL_SOURCE_DIR) + "/data/release-keys/" + key.fingerprint + ".asc"));
    // The key IDs found without librnp: the primary key's first.
    const std::vector<std::string> ids = zel::scan_key_ids(bytes);
    ASSERT_FALSE(ids.empty());
    EXPECT_EQ(ids[0], std::string(key.fingerprint).substr(24));
  }
}

// The key IDs the installer picks built-in keys by, against gpg's own
// listing of the throwaway keys (primary keys and subkeys), armored and not.
TEST(KeyIds, AreThoseOfEveryPrimaryKeyAndSubkey) {
  Keys &k = keys();
  const std::vector<std::string> ids = zel::scan_key_ids(k.export_keys("sub") + k.export_keys("good"));
  EXPECT_EQ(ids, (std::vector<std::string>{k.fingerprint("sub").substr(24), k.subkey_fingerprint().substr(24),
                                           k.fingerprint("good").substr(24)}));
  EXPECT_EQ(zel::scan_key_ids(k.export_keys("good")), std::vector<std::string>{k.fingerprint("good").substr(24)});
  EXPECT_TRUE(zel::scan_key_ids("").empty());
  EXPECT_TRUE(zel::scan_key_ids("-----BEGIN PGP PUBLIC KEY BLOCK-----\n\n////\n").empty());
}

}  // namespace

namespace {

// What was verified when an archive was downloaded stays with it: when the
// list cannot be had, or nothing may be fetched at all, that record checks
// the kept archive, and says so.
TEST_F(SignatureTest, AKeptArchiveIsCheckedAgainstItsRecordWhenNoListCanBeHad) {
  Keys &k = keys();
  serve(k_sig_path, k.sign("good", k_list, false));
  ASSERT_EQ(zel_install("20.11.1", nullptr, nullptr), 0) << zel_last_error();
  const std::string signed_record = signed_by(k.fingerprint("good"));
  ASSERT_EQ(record(), signed_record);
  for (const bool off : {false, true}) {
    SCOPED_TRACE(off ? "offline, a signature required" : "the list is gone");
    fs::remove_all(version_dir());
    clear_paths();
    unserve(k_sums_path);
    std::unique_ptr<EnvVariable> offline, required;
    if (off) {
      serve(k_sums_path, k_list);
      offline = std::make_unique<EnvVariable>("KESTAVOR_ZEL_OFFLINE", "1");
      required = std::make_unique<EnvVariable>("KESTAVOR_ZEL_REQUIRE_SIGNATURE", "1");
    }
    ASSERT_EQ(zel_install("20.11.1", nullptr, nullptr), 0) << zel_last_error();
    EXPECT_EQ(record(), signed_record + ", checked when downloaded");
    EXPECT_EQ(paths(), off ? std::vector<std::string>{} : std::vector<std::string>{k_sums_path});
  }
  // When the list can be had, it decides.
  serve(k_sums_path, k_list);
  fs::remove_all(version_dir());
  ASSERT_EQ(zel_install("20.11.1", nullptr, nullptr), 0) << zel_last_error();
  EXPECT_EQ(record(), signed_record);
}

TEST_F(SignatureTest, ABadSignatureOnTheFirstMirrorIsNeverTakenToTheNext) {
  Keys &k = keys();
  serve(k_sig_path, k.sign("good", k_list + "x", false));
  std::atomic<int> asked_of_second{0};
  zel_test::HttpServer second;
  const std::string good = k.sign("good", k_list, false);
  second.routes().Get(".*", [&](const httplib::Request &req, httplib::Response &res) {
    ++asked_of_second;
    if (req.path == k_sums_path) return res.set_content(k_list, "text/plain");
    if (req.path == k_sig_path) return res.set_content(good, "application/octet-stream");
    if (req.path == k_archive_path) return res.set_content(k_archive, "application/zip");
    res.status = 404;
  });
  second.start();
  EnvVariable mirrors("KESTAVOR_ZEL_MIRROR", server_.url() + "/dist " + second.url() + "/dist");
  EXPECT_EQ(zel_install("20.11.1", nullptr, nullptr), -1);
  EXPECT_EQ(zel_last_error(), "Bad signature on " + list_url());
  EXPECT_EQ(asked_of_second.load(), 0);
  EXPECT_FALSE(fs::exists(archive()));
}

}  // namespace
