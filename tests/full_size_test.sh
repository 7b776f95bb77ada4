#!/usr/bin/env bash
# full_size_test.sh CASE: installs a full-size release archive end to end
# through the front end ($ZEL, loading the loopback copy of the library) from
# the loopback test server, and checks the unpacked tree against the archive.
#
#   zip   node-v20.11.1-win-x64.zip: every file's bytes as the archive holds
#         them, every directory, nothing else
#
# Environment: ZEL, ZEL_WORK (scratch), ZEL_SERVE_DIR (what the test server
# serves), ZEL_FULL_ARCHIVE (the archive).
set -euo pipefail
: "${ZEL:?}" "${ZEL_WORK:?}" "${ZEL_SERVE_DIR:?}" "${ZEL_FULL_ARCHIVE:?}"
V=v20.11.1

fail() {
  echo "FAILED: $*" >&2
  exit 1
}

rm -rf "$ZEL_WORK"
mkdir -p "$ZEL_WORK"
R="$ZEL_WORK/root"
name=$(basename "$ZEL_FULL_ARCHIVE")
mkdir -p "$ZEL_SERVE_DIR/dist/$V"
ln -f "$ZEL_FULL_ARCHIVE" "$ZEL_SERVE_DIR/dist/$V/$name" 2>/dev/null || cp "$ZEL_FULL_ARCHIVE" "$ZEL_SERVE_DIR/dist/$V/$name"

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
