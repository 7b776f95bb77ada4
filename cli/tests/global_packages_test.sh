#!/usr/bin/env bash
# global_packages_test.sh CASE: the global packages that follow `zel install`,
# through the front end ($ZEL) and the loopback copy of the library.
#
#   windows_build     a Windows build (the small release archive of the
#                     front end's tests): its npm cannot run here, which the
#                     default packages note and --reinstall-packages-from fails
#                     on; an unreadable default-packages file; a source
#                     version that is not installed
#   default_packages  the full-size linux-x64 archive and its real npm, offline:
#                     --skip-default-packages, then default packages from
#                     tarballs that npm pack made, then one npm fails on
#   reinstall_from    the same: the global packages of a hand-made installed
#                     version reinstalled from a static npm registry on the
#                     loopback server, links reported, npm and corepack left
#
# npm's cache, user and global configuration and HOME are scratch paths in
# the work directory; default_packages runs npm with --offline (file specs),
# reinstall_from with the loopback registry as its only registry.
#
# Environment: ZEL, ZEL_WORK; windows_build: ZEL_ARCHIVE_VERSION (a release
# the test server offers in dist/); the others: ZEL_SERVE_DIR (what the test
# server serves), ZEL_TEST_PORT (its port), ZEL_FULL_ARCHIVE (the linux-x64
# archive of v20.11.1).
set -u
: "${ZEL:?}" "${ZEL_WORK:?}"

. "$(dirname "$0")/expect.sh"

# npm never reads the user's configuration or cache, and never asks for
# updates, funding or audits.
mkdir -p "$W/home"
: >"$W/npmrc"
: >"$W/npmrc-global"
export HOME="$W/home" npm_config_cache="$W/npm-cache" npm_config_userconfig="$W/npmrc" \
  npm_config_globalconfig="$W/npmrc-global" npm_config_update_notifier=false npm_config_fund=false \
  npm_config_audit=false

V=v20.11.1

# A mirror of this case's own below ZEL_SERVE_DIR that offers the full-size
# archive (dist/ has none for v20.11.1, as other tests expect).
full_size_mirror() {
  : "${ZEL_SERVE_DIR:?}" "${ZEL_TEST_PORT:?}" "${ZEL_FULL_ARCHIVE:?}"
  mirror="$ZEL_SERVE_DIR/global-packages-$1"
  rm -rf "$mirror"
  trap 'rm -rf "$mirror"' EXIT
  mkdir -p "$mirror/$V"
  cp "$ZEL_SERVE_DIR/dist/index.json" "$mirror/index.json"
  ln -f "$ZEL_FULL_ARCHIVE" "$mirror/$V/" 2>/dev/null || cp "$ZEL_FULL_ARCHIVE" "$mirror/$V/"
  mirror_url="http://127.0.0.1:$ZEL_TEST_PORT/global-packages-$1"
  export KESTAVOR_ZEL_MIRROR="$mirror_url"
}

# pack NAME VERSION: a package with a command NAME that prints its name and
# the node running it, packed by npm into $W/packs.
pack() {
  local src=$W/src/$1
  mkdir -p "$src" "$W/packs"
  printf '{"name": "%s", "version": "%s", "bin": {"%s": "cli.js"}}\n' "$1" "$2" "${1#*/}" >"$src/package.json"
  printf '#!/usr/bin/env node\nconsole.log("%s " + process.version)\n' "$1" >"$src/cli.js"
  (cd "$src" && PATH="$packer/bin:/usr/bin:/bin" "$packer/bin/npm" pack --offline --pack-destination "$W/packs" \
    >"$W/pack.log" 2>&1) || failed "npm pack $1: $(tail -n 5 "$W/pack.log")"
}

# The packer: v20.11.1 installed with --skip-default-packages into a root
# whose default-packages file names a package that does not exist, so that
# any npm run would fail.
install_packer() {
  local p=$W/packer-root
  mkdir -p "$p"
  echo "file:$W/none.tgz" >"$p/default-packages"
  run --root "$p" install "$V" --skip-default-packages
  expect_rc 0
  expect_out_has "Installed $V in $p/versions/$V"
  expect_err_lacks "default packages"
  expect "--skip-default-packages installed something" \
    [ "$(ls "$p/versions/$V/lib/node_modules")" = "$(printf 'corepack\nnpm')" ]
  packer=$p/versions/$V
}

# The packages in a version's lib/node_modules, scoped ones last.
installed_packages() {
  (cd "$1/versions/$V/lib/node_modules" && for p in * @*/*; do
    case $p in @*/* | [!@]*) [ -e "$p" ] && printf '%s ' "$p" ;; esac
  done)
}

case_windows_build() {
  : "${ZEL_ARCHIVE_VERSION:?}"
  local r=$W/root a=$ZEL_ARCHIVE_VERSION
  mkdir -p "$r/versions/v18.20.8/lib/node_modules/zel-a"
  echo '{"name": "zel-a", "version": "1.0.0"}' >"$r/versions/v18.20.8/lib/node_modules/zel-a/package.json"
  echo "typescript" >"$r/default-packages"

  # A source that is not installed fails before anything is downloaded.
  run --root "$r" install "$a" --reinstall-packages-from 16
  expect_rc 1
  expect_err_has 'zel: --reinstall-packages-from: "16" is not installed'
  expect "installed despite the missing source" [ ! -e "$r/versions/$a" ]

  # The default packages are noted, not installed: the installation succeeds.
  run --root "$r" install "$a"
  expect_rc 0
  expect_out_has "Installed $a"
  expect_err_has "zel: the default packages were not installed: $a is a Windows build, whose npm cannot run here"

  # Asked for by name, the reinstallation fails; the installation stands.
  run --root "$r" install "$a" --reinstall-packages-from 18.20.8
  expect_rc 1
  expect_out_has "$a is already installed"
  expect_err_has "zel: the global packages of v18.20.8 were not reinstalled: $a is a Windows build, whose npm cannot run here"
  expect "$a is gone" [ -d "$r/versions/$a" ]

  # Completion: the options, and installed versions for the source.
  run completions --complete -- install --
  expect "install's options: $(cat "$W/stdout")" \
    [ "$(cat "$W/stdout")" = "$(printf -- '--skip-default-packages\n--reinstall-packages-from\n--help')" ]
  run completions --complete -- --root "$r" install --reinstall-packages-from ""
  expect "installed versions: $(cat "$W/stdout")" [ "$(cat "$W/stdout")" = "$(printf 'v18.20.8\n%s' "$a")" ]
  run completions --complete -- --root "$r" install --reinstall-packages-from 18 ""
  expect "names after the source: $(cat "$W/stdout")" [ "$(cat "$W/stdout")" = "$(printf 'lts\nlatest')" ]

  # An already installed version gets no default packages; a fresh one whose
  # default-packages file cannot be read fails, and stays installed.
  run --root "$r" uninstall "$a"
  rm "$r/default-packages"
  mkfifo "$r/default-packages"
  run --root "$r" install "$a"
  expect_rc 1
  expect_err_has "zel: the default packages were not installed: $r/default-packages cannot be read: it is not a regular file; $a stays installed"
  expect "$a is gone" [ -d "$r/versions/$a" ]
}

case_default_packages() {
  full_size_mirror default
  install_packer
  pack zel-test-a 1.0.0
  pack @zel-test/b 2.0.0
  export npm_config_offline=true

  local r=$W/root
  mkdir -p "$r"
  cat >"$r/default-packages" <<EOF
# every version gets these
file:$W/packs/zel-test-a-1.0.0.tgz   # with a comment after it

   file:$W/packs/zel-test-b-2.0.0.tgz
--global-style
EOF
  run --root "$r" install "$V"
  expect_rc 0
  expect "stdout holds more than zel's two lines" [ "$(wc -l <"$W/stdout")" -eq 2 ]
  expect_out_has "Installed $V in $r/versions/$V"
  expect_err_has "zel: line 5 of $r/default-packages, \"--global-style\", is an npm option rather than a package; left out"
  expect_err_has "Installing the default packages with $V's npm: file:$W/packs/zel-test-a-1.0.0.tgz, file:$W/packs/zel-test-b-2.0.0.tgz"
  expect_err_has "added 2 packages"
  expect "the default packages are not in $V: $(installed_packages "$r")" \
    [ "$(installed_packages "$r")" = "corepack npm zel-test-a @zel-test/b " ]
  run --root "$r" exec "$V" -- zel-test-a
  expect_rc 0
  expect_out_has "zel-test-a $V"
  run --root "$r" exec "$V" -- b
  expect_out_has "@zel-test/b $V"

  # Installed already: npm does not run again.
  run --root "$r" install "$V"
  expect_rc 0
  expect_out_has "$V is already installed"
  expect_err_lacks "default packages"

  # One specifier npm cannot install: its status is reported, and the version
  # stays installed and usable.
  run --root "$r" uninstall "$V"
  printf 'file:%s/packs/zel-test-a-1.0.0.tgz\nfile:%s/packs/missing-1.0.0.tgz\n' "$W" "$W" >"$r/default-packages"
  run --root "$r" install "$V"
  expect_rc 1
  expect_out_has "Installed $V in $r/versions/$V"
  expect_err_has "zel: installing the default packages failed: npm exited with status "
  expect_err_has "; $V stays installed"
  run --root "$r" exec "$V" -- node --version
  expect_rc 0
  expect_out_has "$V"
}

# registry_entry NAME VERSION: NAME's packument in the static registry, its
# one release the tarball that npm pack made.
registry_entry() {
  local name=$1 version=$2 file integrity
  file=$(basename "$(ls "$W/packs/$(echo "${name#@}" | tr / -)-$version.tgz")")
  cp "$W/packs/$file" "$registry/tarballs/"
  integrity="sha512-$(openssl dgst -sha512 -binary "$registry/tarballs/$file" | base64 -w0)"
  mkdir -p "$(dirname "$registry/$name")"
  printf '{"name": "%s", "dist-tags": {"latest": "%s"}, "versions": {"%s": {"name": "%s", "version": "%s", "bin": {"%s": "cli.js"}, "dist": {"tarball": "%s", "integrity": "%s"}}}}\n' \
    "$name" "$version" "$version" "$name" "$version" "${name#*/}" "$registry_url/tarballs/$file" "$integrity" \
    >"$registry/$name"
}

case_reinstall_from() {
  full_size_mirror reinstall
  install_packer
  pack zel-test-a 1.0.0
  pack @zel-test/b 2.0.0
  pack zel-test-c 3.0.0

  # The registry: static packuments on the loopback server, the only one npm
  # is given.
  registry=$mirror/npm
  registry_url=$mirror_url/npm
  mkdir -p "$registry/tarballs"
  registry_entry zel-test-a 1.0.0
  registry_entry @zel-test/b 2.0.0
  export npm_config_registry="$registry_url/"

  # The source: an installed version made by hand, its global packages as
  # npm leaves them, with the npm and corepack of another release, a link
  # that npm link made, and a package whose package.json names another.
  local r=$W/root from
  from=$r/versions/v18.20.8
  mkdir -p "$from/bin" "$W/src/linked"
  : >"$from/bin/node"
  for p in zel-test-a:1.0.0 @zel-test/b:2.0.0 npm:10.99.0 corepack:0.99.0 renamed:1.0.0; do
    mkdir -p "$from/lib/node_modules/${p%%:*}"
    printf '{"name": "%s", "version": "%s"}\n' "${p%%:*}" "${p#*:}" >"$from/lib/node_modules/${p%%:*}/package.json"
  done
  sed -i 's/"renamed"/"zel-test-c"/' "$from/lib/node_modules/renamed/package.json"
  ln -s "$W/src/linked" "$from/lib/node_modules/zel-test-linked"
  # And a default package, installed after them.
  echo "file:$W/packs/zel-test-c-3.0.0.tgz" >"$r/default-packages"

  run --root "$r" install "$V" --reinstall-packages-from 18
  expect_rc 0
  expect_out_has "Installed $V in $r/versions/$V"
  expect_err_has "zel: not reinstalled: zel-test-linked -> $W/src/linked, a linked package of v18.20.8 (link it again with npm link)"
  expect_err_has 'zel: not reinstalled: renamed: its package.json names "zel-test-c"'
  expect_err_has "Reinstalling the global packages of v18.20.8 with $V's npm: @zel-test/b@2.0.0, zel-test-a@1.0.0"
  expect_err_has "Installing the default packages with $V's npm: file:$W/packs/zel-test-c-3.0.0.tgz"
  expect "the packages are not in $V: $(installed_packages "$r")" \
    [ "$(installed_packages "$r")" = "corepack npm zel-test-a zel-test-c @zel-test/b " ]
  run --root "$r" exec "$V" -- npm --version
  expect_out_has "10.2.4"
  run --root "$r" exec "$V" -- zel-test-a
  expect_out_has "zel-test-a $V"

  # Once more into the version now installed: no default packages this time.
  run --root "$r" install "$V" --reinstall-packages-from v18.20.8
  expect_rc 0
  expect_out_has "$V is already installed"
  expect_err_has "Reinstalling the global packages of v18.20.8"
  expect_err_lacks "default packages"
}

run_case global_packages_test.sh "${1:-}"
