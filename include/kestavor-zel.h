/*
 * kestavor-zel: side-by-side installations of the Node.js runtime for one user.
 *
 * Conventions
 *
 *   Status. Functions that return int return 0 on success and -1 on failure.
 *   After a failure zel_last_error() gives the reason. A successful call leaves
 *   an earlier reason in place; only zel_init() and zel_cleanup() empty it.
 *
 *   Ownership. The library owns every string it returns; never free or modify
 *   one. A remote listing stays valid until the next zel_list_remote_json()
 *   starts, an installed listing until the next zel_list_installed_json()
 *   (zel_use() with "latest" or "lts" runs one); both end at zel_cleanup().
 *   zel_get_current_version(), zel_detect_version_from_dir() and
 *   zel_last_error() return fixed buffers that later calls rewrite. Failures
 *   return the constants "[]" or "", never a null pointer.
 *
 *   Threads. The library keeps process-wide state without locks: calls must
 *   not overlap. Progress callbacks run synchronously on the calling thread.
 *
 *   Files. Every file and socket the library opens is close-on-exec: a
 *   process started while a call runs (from a callback, or another thread)
 *   inherits none. Caches and archives are read only when they are regular
 *   files; a FIFO or a device in their place fails as a missing file does,
 *   without waiting.
 *
 *   Storage root. Everything lives under one directory R, by default
 *   $HOME/.kestavor-zel: R/versions/<V> holds each installed version (V such
 *   as v20.11.1), R/downloads the release archives, R/current is the symbolic
 *   link to the active version, and R/index_cache.json the release index,
 *   refreshed when it is an hour old. Entry points that use R initialise the
 *   library with the default root when zel_init() has not been called.
 */
#ifndef KESTAVOR_ZEL_H
#define KESTAVOR_ZEL_H

#if defined(__GNUC__)
#define ZEL_API __attribute__((visibility("default")))
#else
#define ZEL_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/*
 * Progress of a download or an unpacking. percent runs from 0 to 100;
 * rate_mib_s is the average download rate in MiB (1,048,576 bytes) per
 * second since the download began, and 0.0 while an archive is unpacked.
 * user_data is the pointer given to zel_install(), passed back unchanged.
 *
 * A callback must return normally: never leave by longjmp. A C++ exception
 * it throws is caught by the library, which ends the call cleanly with
 * "Progress callback failed". It may call zel_last_error() and
 * zel_semver_compare(), and no other entry point (calls must not overlap). A
 * process it forks must exec or exit without returning into the library.
 * Everything the library's own threads use is held apart from the caller's
 * stack, so a callback that breaks these rules leaks at worst, and does not
 * corrupt the caller's memory.
 */
typedef void (*zel_progress_cb)(void *user_data, double percent, double rate_mib_s);

/* ---- Library state ------------------------------------------------------ */

/*
 * Selects the storage root (root, or $HOME/.kestavor-zel when root is null or
 * empty; the password database's home directory, then /tmp, when HOME is
 * unset), creates it with versions/ and downloads/ inside, and empties the
 * last-error text. A root longer than 511 bytes is cut. Always returns 0: a
 * root that cannot be created shows up as a failure of a later call.
 */
ZEL_API int zel_init(const char *root);

/*
 * Releases both listings, empties the version buffers and the last-error text
 * and returns the library to its uninitialised state. Files on disk stay.
 */
ZEL_API void zel_cleanup(void);

/* The reason for the last recorded failure, or the empty text. Never null. */
ZEL_API const char *zel_last_error(void);

/* ---- Version strings ---------------------------------------------------- */

/*
 * Orders two version texts (such as v20.11.1, 18.2, 1.2.3-rc.1): 1 when a is
 * newer, -1 when b is, 0 when they rank equal. Major, minor and patch compare
 * as numbers; a release ranks above its prereleases; prereleases compare byte
 * by byte. A null text ranks below every text.
 */
ZEL_API int zel_semver_compare(const char *a, const char *b);

/* ---- Release index ------------------------------------------------------ */

/*
 * Lists the releases of the release server as a compact JSON array of objects
 * with "version", "date", "lts" (codename or false) and "npm", in the index's
 * order; with lts_only non-zero only releases with an LTS codename. The index
 * is cached in R/index_cache.json and fetched again when it is an hour old;
 * only a download that is a JSON array replaces the cache. Each refresh
 * downloads under a temporary name of its own in R, so refreshes of several
 * processes at once never mix; the cache is synced before it is renamed into
 * place and R after. On failure returns "[]" and records
 * "Failed to open index cache: <path>" (missing, or neither a regular file
 * nor a directory), "Failed to read index cache: <path>" (a directory, or it
 * yields fewer bytes than its length), "Out of memory reading index cache",
 * "Failed to parse index JSON" or
 * "Index JSON root is not an array". A failed refresh with an older cache
 * still lists the older cache, keeping the refresh's reason recorded.
 */
ZEL_API const char *zel_list_remote_json(int lts_only);

/* ---- Installed versions ------------------------------------------------- */

/*
 * The active version: the last path component of the link R/current, or the
 * empty text when there is no such link. Records nothing.
 */
ZEL_API const char *zel_get_current_version(void);

/*
 * The installed versions (directories under R/versions, at most 256, but
 * for the library's own temporary names, which begin with ".zel-"), newest
 * first, as a compact JSON array of objects with "version", "current" (true or
 * false) and "path". Records nothing; returns "[]" when a name is not valid
 * UTF-8.
 */
ZEL_API const char *zel_list_installed_json(void);

/*
 * Points R/current at R/versions/<V>. version is a version text (20.11.1,
 * v20.11.1) or "latest" / "lts", which both select the newest installed
 * version. Failures: "Version parameter cannot be empty",
 * "Node version <V> is not installed at <path>",
 * "symlink failed: <reason> (<target> -> <link>)". The new link is made
 * under a temporary name in R and renamed over R/current, and R is synced
 * after; temporary links left by processes that ended are removed first.
 */
ZEL_API int zel_use(const char *version);

/* Initialises the library when needed and returns 0; changes nothing. */
ZEL_API int zel_ensure_user_path(void);

/*
 * Installs a version from its Windows x64 ZIP archive: downloads
 * R/downloads/node-<V>-win-x64.zip unless it is there already, then unpacks
 * it into R/versions/<V> without its top directory. progress_cb (may be null)
 * is called during the download and once per unpacked entry. Returns 0 at once
 * when the version is installed already. Failures: "Version cannot be empty",
 * "Invalid version name: <V>" (V holds a "/"), the download's reasons
 * ("curl failed: ...", "HTTP response code: <n>", "fopen failed for <path>"),
 * "miniz failed to open zip archive: <path>", "Failed to extract: <path>".
 * Before unpacking, the call asks the same server for the release's
 * SHASUMS256.txt: when it lists the archive, the archive's SHA-256 must
 * match ("Checksum mismatch for <archive>: expected <hex>, got <hex>"; the
 * archive is deleted, so the next call downloads it again); a list without
 * the archive fails before any download ("No checksum for <name> in <url>");
 * no list (a 404, no connection, anything else) leaves the archive
 * unverified. After a list, the call asks for its OpenPGP signature,
 * SHASUMS256.txt.sig and, when that is 404, SHASUMS256.txt.asc (at most
 * 64 KiB each), and has it checked against the trusted keys by
 * zel-verifier, the library's helper program, installed beside it in
 * <libdir>/kestavor-zel/ and run in a process of its own with librnp (the
 * library itself never loads librnp): the Node.js release keys built into
 * the library, or in their place the armored public keys in the file
 * KESTAVOR_ZEL_KEYRING names, plus every R/keys/<name>.asc; one good
 * signature by any of them suffices. The helper's exit status, and what the
 * caller does with SIGCHLD, change nothing. Before any
 * download, and with a kept archive left as it is, it fails with
 * "Bad signature on <list url>" (a signature that does not verify, a
 * clearsigned text other than the list), "SHASUMS256.txt of <V> is signed by
 * an unknown key <fingerprint>; add its public key to <R>/keys", "... is
 * signed by a revoked key <fingerprint>", "... is signed by a key
 * <fingerprint> that had expired at the signature's time", and
 * "Cannot read keyring <path>" or "Malformed keyring <path>" for a keyring
 * file that cannot be used (checked by every installation), and
 * "Signature check failed: <why>" when the helper does not judge it (it
 * timed out and was killed, or ended without a verdict). No signature
 * published, or no list, installs as before, and so does a missing helper,
 * unless KESTAVOR_ZEL_REQUIRE_SIGNATURE is 1: then "No signature for <list
 * url>", or "No signature check possible: <why>" without a helper.
 * How the version was verified is set, before it appears, as the extended
 * attribute "user.kestavor-zel.verified" of R/versions/<V>, one line of
 * text: "verified: SHA-256 and signature of <primary key fingerprint>",
 * "verified: SHA-256 only (no signature published)", "verified: SHA-256
 * only (no signature could be fetched)", "verified: SHA-256 only (signature
 * not checked: no librnp)", "verified: SHA-256 only (signature not checked:
 * no verifier)", "not verified: no checksum list" or "not
 * verified: no libcrypto to check the archive"; a file system without user
 * extended attributes keeps none.
 * The environment variable KESTAVOR_ZEL_MIRROR, when set and not
 * empty, names one http(s) URL or several separated by spaces that replace
 * "<base URL>/dist" for the index, the archives, the sums and their
 * signatures; each request goes to the first that answers (the next one at
 * once when one cannot be reached or answers 404, after one retry on a
 * reset, a stall or a 5xx), and a failure of the last ends in " at <host>,
 * the last of <n> mirrors" (of an earlier one that does not move on, in
 * " at <host>, mirror <k> of <n>"). One invalid URL fails every call that would use
 * them, the installation of a kept archive included (its checksum list
 * would come from there), with "Invalid KESTAVOR_ZEL_MIRROR: <that URL>".
 * KESTAVOR_ZEL_OFFLINE=1 makes no request at all: listings come from the
 * cache whatever its age ("[]" without one), and zel_install installs only
 * a kept archive ("No kept archive for <V> (offline)" without one). A kept
 * archive that was verified when downloaded keeps its SHA-256 and record
 * (the extended attribute "user.kestavor-zel.archive"); when no list can be
 * had it is checked against them (a mismatch deletes it, "Checksum mismatch
 * for ..."), and the record ends in ", checked when downloaded".
 * An archive download that ends early (a failure, a callback that throws, a
 * killed process) keeps what arrived in R/downloads, and the next
 * zel_install of that version continues it (Range, If-Range) when the
 * server still names the same file; parts older than 7 days go.
 * Every request is retried when its failure may pass (a reset, a body cut
 * short, a stall, the statuses 408, 429, 500, 502, 503 and 504: at most 4
 * attempts; a server never reached is asked once more), an archive that
 * broke off is resumed with a range request, and a failure after several
 * attempts ends in " (after <n> attempts)". Proxies (http_proxy,
 * https_proxy, all_proxy, no_proxy) and trusted certificates (SSL_CERT_FILE,
 * SSL_CERT_DIR, NODE_EXTRA_CA_CERTS) are taken from the environment.
 * A library built for linux-x64 (ZEL_RELEASE_PLATFORM) installs
 * node-<V>-linux-x64.tar.xz or node-<V>-linux-x64.tar.gz instead, with its
 * directories, files and the links that stay inside R/versions/<V>, the
 * archive's permission bits (less setuid, setgid and sticky, as the umask
 * allows) and times; progress is the share of the compressed archive read,
 * the last entry reporting 100; an archive that is no readable tar.xz or
 * tar.gz fails with "Failed to open archive: <path>", an xz stream that
 * needs more than 128 MiB to decode with " (its xz stream needs <n> MiB of
 * memory to decode, more than the 128 MiB allowed)" after it. The
 * environment variable KESTAVOR_ZEL_ARCHIVE, "xz" or "gz", forces a format
 * whenever the release has it; unset, empty or "auto", the format is chosen
 * by the link's rate, which R/transfer-rate remembers from the last
 * download, or else by timing the first megabytes of the .tar.xz, which is
 * abandoned for the .tar.gz when that would be done sooner; any other value
 * fails with "Invalid KESTAVOR_ZEL_ARCHIVE: <value>". A checksum list
 * without the .tar.xz, or a .tar.xz that answers 404, falls back to the
 * .tar.gz; a kept archive of either format is used before any download. A
 * fresh download (a 200 of known length) is unpacked while it arrives, into
 * the staging directory, by a thread of the call that follows the body (at
 * most 256 KiB of it held in memory, 6 MiB while the .tar.xz is timed: a
 * slower disk or decoder makes the download wait); the version appears only
 * once the transfer is complete, its digest has matched and the tree is
 * whole and durable, and a mismatch leaves neither the version nor the
 * archive nor the staged tree. The entries of a streamed archive are
 * reported after the download's last report, in archive order.
 * Killed midway, an installation leaves no version behind, wherever
 * R/versions and R/downloads live: the next one of the same version starts
 * afresh. The version is staged under a temporary name beginning with
 * ".zel-" on its own file system (in R/downloads when R/versions shares its
 * file system, else in R/versions, where neither the installed listing nor
 * "latest" and "lts" see it) and renamed into place whole. Temporary names
 * carry their maker's identity: the machine (its /etc/machine-id, else
 * /var/lib/dbus/machine-id, else its host name), its boot, its pid
 * namespace and the process; another process removes them only once that
 * maker has certainly ended (the process is gone, none of its threads
 * lives, or the same machine has restarted since).
 * A returned 0 survives a power cut: the archive is synced before it takes
 * its name, the unpacked tree is made durable with one syncfs(2) of its
 * file system before the rename that makes R/versions/<V> appear, and the
 * directories holding those names are synced after. While unpacking, the
 * file system is also synced after every 16 MiB written, so that the disk
 * keeps pace. syncfs also waits for any other data written to that file
 * system meanwhile, by any process. While unpacking, the call reads and
 * inflates (or decodes) the archive on a second thread of its own; three
 * more make the small files (those of up to 32 KiB, while the file system
 * has 32 MiB to spare), close every file and start the writeback of each
 * large one; another syncs the file system, and another syncs and names a
 * fresh download; for a streamed archive, one more runs the unpacking while the
 * calling thread receives. Each blocks every signal and has ended when the
 * call returns,
 * and progress_cb is never called from any of them: each entry is
 * reported, on the calling thread and in archive order, once it and every
 * entry before it are in place.
 */
ZEL_API int zel_install(const char *version, zel_progress_cb progress_cb, void *user_data);

/*
 * Removes R/versions/<V>, and first the link R/current when V is the active
 * version. The archive in R/downloads stays. The directory is first renamed
 * aside under a temporary name beginning with ".zel-" (R/versions is synced
 * after), so the version is gone from the listing at once, and a removal
 * cut short never leaves part of a tree that looks installed; then the
 * renamed tree is removed, its directories given back their owner's read,
 * write and search bits where they lack them. What a removal whose process
 * ended midway left is removed by the next call, once that process has
 * certainly ended (as for installations' temporary names). Failures:
 * "Version cannot be empty", "Version <V> is not installed",
 * "Failed to remove <path>: <reason>" with the version's path (when it
 * cannot be renamed, and the version stays whole) or the path of the first
 * entry inside it that could not be removed (the version is gone from the
 * listing all the same, its rest stays under the temporary name).
 */
ZEL_API int zel_uninstall(const char *version);

/* ---- Project detection -------------------------------------------------- */

/*
 * The version a project directory asks for (dir, or "." when null or empty):
 * the first line of .zelrc, else of .node-version, else engines.node of
 * package.json without leading range characters, in canonical form such as
 * v20.11.1. The empty text when none names a version. Needs no zel_init()
 * and records nothing.
 */
ZEL_API const char *zel_detect_version_from_dir(const char *dir);

#ifdef __cplusplus
}
#endif

#endif /* KESTAVOR_ZEL_H */
