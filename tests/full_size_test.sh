#!/usr/bin/env bash
# full_size_test.sh CASE: installs a full-size release archive end to end
# through the front end ($ZEL, loading the loopback copy of the library) from
# the loopback test server, and checks the unpacked tree against the archive.
#
#   zip   node-v20.11.1-win-x64.zip: every file's bytes as the archive holds
#         them, every directory, nothing else
#   tar   node-v20.11.1-linux-x64.tar.gz (through the linux-x64 copy of the
#         library): every file's bytes and mode, every directory, every link
#         with its target, nothing else; then the installed node and npm run
#         from R/current/bin
#   tar_xz  the same for node-v20.11.1-linux-x64.tar.xz, forced with
#         KESTAVOR_ZEL_ARCHIVE=xz
#
# Environment: ZEL, ZEL_WORK (scratch), ZEL_SERVE_DIR (what the test server
# serves), ZEL_TEST_PORT (its port), ZEL_FULL_ARCHIVE (the archive).
#
# The archive is served from a mirror directory of this case's own below
# ZEL_SERVE_DIR (KESTAVOR_ZEL_MIRROR), not from dist/: other tests expect the
# server to have no archive for v20.11.1 there.
set -euo pipefail
: "${ZEL:?}" "${ZEL_WORK:?}" "${ZEL_SERVE_DIR:?}" "${ZEL_TEST_PORT:?}" "${ZEL_FULL_ARCHIVE:?}"
V=v20.11.1

fail() {
  echo "FAILED: $*" >&2
  exit 1
}

rm -rf "$ZEL_WORK"
mkdir -p "$ZEL_WORK"
R="$ZEL_WORK/root"
name=$(basename "$ZEL_FULL_ARCHIVE")
mirror="$ZEL_SERVE_DIR/full-size-$1"
rm -rf "$mirror"
trap 'rm -rf "$mirror"' EXIT
mkdir -p "$mirror/$V"
cp "$ZEL_SERVE_DIR/dist/index.json" "$mirror/index.json"
ln -f "$ZEL_FULL_ARCHIVE" "$mirror/$V/$name" 2>/dev/null || cp "$ZEL_FULL_ARCHIVE" "$mirror/$V/$name"
export KESTAVOR_ZEL_MIRROR="http://127.0.0.1:$ZEL_TEST_PORT/full-size-$1"
compression=gz
if [ "$1" = tar_xz ]; then
  compression=xz
  export KESTAVOR_ZEL_ARCHIVE=xz
fi

"$ZEL" --root "$R" ls-remote >"$ZEL_WORK/ls-remote" || fail "ls-remote"
grep -q "^$V " "$ZEL_WORK/ls-remote" || fail "ls-remote does not list $V"

"$ZEL" --root "$R" install "$V" 2>"$ZEL_WORK/progress" || fail "install: $(tail -3 "$ZEL_WORK/progress")"
grep -qx "Downloading $V: 100% (.* MiB/s)" "$ZEL_WORK/progress" || fail "no complete download in the progress"
grep -qx "Unpacking $V: 100%" "$ZEL_WORK/progress" || fail "no complete unpacking in the progress"
[ -f "$R/downloads/$name" ] || fail "the archive is not kept in downloads/"
cmp -s "$R/downloads/$name" "$ZEL_FULL_ARCHIVE" || fail "the kept archive differs from the served one"

case "$1" in
  zip)
    python3 - "$ZEL_FULL_ARCHIVE" "$R/versions/$V" "node-$V-win-x64/" <<'PY' || fail "the unpacked tree differs from the archive"
import os, sys, zipfile
archive, top, prefix = sys.argv[1:]
want_files, want_dirs = {}, set()
with zipfile.ZipFile(archive) as z:
    for info in z.infolist():
        rel = info.filename[len(prefix):] if info.filename.startswith(prefix) else info.filename
        rel = rel.rstrip("/")
        if not rel:
            continue
        if info.is_dir():
            want_dirs.add(rel)
        else:
            want_files[rel] = info
            parent = os.path.dirname(rel)
            while parent:
                want_dirs.add(parent)
                parent = os.path.dirname(parent)
    have_files, have_dirs = set(), set()
    for dirpath, dirnames, filenames in os.walk(top):
        for d in dirnames:
            have_dirs.add(os.path.relpath(os.path.join(dirpath, d), top))
        for f in filenames:
            have_files.add(os.path.relpath(os.path.join(dirpath, f), top))
    want_dirs.discard("")
    if have_dirs != want_dirs or have_files != set(want_files):
        print("directories: %d missing, %d extra; files: %d missing, %d extra" % (
            len(want_dirs - have_dirs), len(have_dirs - want_dirs),
            len(set(want_files) - have_files), len(have_files - set(want_files))), file=sys.stderr)
        sys.exit(1)
    for rel, info in want_files.items():
        with open(os.path.join(top, rel), "rb") as f:
            if f.read() != z.read(info):
                print("content differs: " + rel, file=sys.stderr)
                sys.exit(1)
    print("%d files, %d directories" % (len(want_files), len(want_dirs)))
PY
    [ -f "$R/versions/$V/node.exe" ] || fail "no node.exe"
    ;;
  tar | tar_xz)
    python3 - "$ZEL_FULL_ARCHIVE" "$R/versions/$V" "node-$V-linux-x64/" "$(umask)" "$compression" <<'PY' || fail "the unpacked tree differs from the archive"
import os, stat, sys, tarfile
archive, top, prefix, mask, compression = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4], 8), sys.argv[5]
want_files, want_dirs, want_links = {}, set(), {}
with tarfile.open(archive, "r:" + compression) as t:
    members = t.getmembers()
    for m in members:
        name = m.name + "/" if m.isdir() else m.name  # tarfile drops a directory's "/"
        rel = name[len(prefix):] if name.startswith(prefix) else name
        rel = rel.rstrip("/")
        if not rel:
            continue
        if m.isdir():
            want_dirs.add(rel)
        elif m.issym():
            want_links[rel] = m.linkname
        elif m.isfile():
            want_files[rel] = m
        else:
            print("unexpected kind in the fixture: " + m.name, file=sys.stderr)
            sys.exit(1)
        parent = os.path.dirname(rel)
        while parent:
            want_dirs.add(parent)
            parent = os.path.dirname(parent)
    have_files, have_dirs, have_links = set(), set(), {}
    for dirpath, dirnames, filenames in os.walk(top):
        for name in dirnames + filenames:
            path = os.path.join(dirpath, name)
            rel = os.path.relpath(path, top)
            if os.path.islink(path):
                have_links[rel] = os.readlink(path)
            elif os.path.isdir(path):
                have_dirs.add(rel)
            else:
                have_files.add(rel)
    if have_dirs != want_dirs or have_files != set(want_files) or have_links != want_links:
        print("directories: %d missing, %d extra; files: %d missing, %d extra; links %s, want %s" % (
            len(want_dirs - have_dirs), len(have_dirs - want_dirs),
            len(set(want_files) - have_files), len(have_files - set(want_files)),
            sorted(have_links.items()), sorted(want_links.items())), file=sys.stderr)
        print("missing: %s" % sorted((want_dirs - have_dirs) | (set(want_files) - have_files))[:5], file=sys.stderr)
        sys.exit(1)
    for rel, m in want_files.items():
        path = os.path.join(top, rel)
        st = os.lstat(path)
        if stat.S_IMODE(st.st_mode) != (m.mode & 0o777 & ~mask):
            print("mode of %s: %o, want %o" % (rel, stat.S_IMODE(st.st_mode), m.mode & 0o777 & ~mask), file=sys.stderr)
            sys.exit(1)
        if int(st.st_mtime) != m.mtime:
            print("time of %s: %d, want %d" % (rel, st.st_mtime, m.mtime), file=sys.stderr)
            sys.exit(1)
        with open(path, "rb") as f:
            if f.read() != t.extractfile(m).read():
                print("content differs: " + rel, file=sys.stderr)
                sys.exit(1)
    print("%d files, %d directories, %d links" % (len(want_files), len(want_dirs), len(want_links)))
PY
    "$ZEL" --root "$R" use "$V" >/dev/null || fail "use"
    real_root=$(cd "$R" && pwd -P)
    run() { env PATH="$R/current/bin:/usr/bin:/bin" "$@"; }
    exec_path=$(run node -p process.execPath) || fail "node does not run"
    [ "$exec_path" = "$real_root/versions/$V/bin/node" ] || fail "node -p process.execPath printed $exec_path"
    [ "$(run node --version)" = "$V" ] || fail "node --version printed $(run node --version)"
    npm_version=$(HOME="$ZEL_WORK/home" run npm --version) || fail "npm does not run"
    [ "$npm_version" = "10.2.4" ] || fail "npm --version printed $npm_version"
    ;;
  *)
    fail "unknown case $1"
    ;;
esac

"$ZEL" --root "$R" use "$V" >/dev/null || fail "use"
[ "$("$ZEL" --root "$R" current)" = "$V" ] || fail "current is not $V"
"$ZEL" --root "$R" uninstall "$V" >/dev/null || fail "uninstall"
[ ! -e "$R/versions/$V" ] || fail "$V is still there after uninstall"
rm -rf "$ZEL_WORK"
echo "full-size $1: passed"
